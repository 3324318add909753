#include "framework/app.h"
#include "tally/detect.h"

namespace vantiro::tally {

void tally_detect_shared(const fw::App& app, uint16_t port, SharedDetections::Answer answer) {
  // The lookup (the engine check reads the whole engine once) and the probe (at most 1.5 s)
  // are short and run on the blocking pool; the listing, which has no time limit, gets a
  // thread of its own.
  detect_shared(
      shared_detections(), port, std::move(answer), [app] { return find_connector(app); },
      [app](std::function<void()> job) { (void)app.runtime().spawn_blocking(std::move(job)); });
}

}  // namespace vantiro::tally
