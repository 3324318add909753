#include "framework/app.h"
#include "tally/detect.h"

namespace vantiro::tally {

void tally_detect_shared(const fw::App& app, uint16_t port, SharedDetections::Answer answer) {
  const auto& shared = shared_detections();
  if (!shared->join(port, std::move(answer))) return;
  // The lookup (the engine check reads the whole engine once) and the probe (at most 1.5 s)
  // are short; the listing, which has no time limit, gets a thread of its own.
  (void)app.runtime().spawn_blocking([app, port, shared] {
    auto connector = find_connector(app);
    if (auto early = detect_before_listing(connector, port)) return shared->finish(port, *early);
    start_listing(shared, std::move(*connector), port);
  });
}

}  // namespace vantiro::tally
