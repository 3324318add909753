#include "framework/app.h"
#include "tally/detect.h"

namespace vantiro::tally {

nlohmann::json tally_detect_blocking(const fw::App& app, uint16_t port) {
  return detect_tally(find_connector(app), port);
}

}  // namespace vantiro::tally
