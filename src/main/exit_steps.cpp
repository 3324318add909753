#include "main/exit_steps.h"

#include <chrono>

#include "local/local_runtime.h"
#include "tally/detect.h"
#include "tally/import.h"
#include "tally/state.h"
#include "tally/sync.h"

namespace vantiro {

void run_exit_steps(fw::App app) {
  // The shared objects must exist; a missing one is a programming error (fatal).
  auto import = app.state().get<tally::Import>();
  auto sync = app.state().get<tally::Sync>();
  // A running import's connector is killed; its output thread reports the end.
  (void)tally::cancel_import(*import);
  // Listing connectors of detections still under way are killed too (a detection has no time
  // limit, and its thread would otherwise leave its connector running after this process).
  tally::shared_detections()->close();

  // The sync stops without being forgotten: its settings file stays for the next launch.
  // It is closed too, so a start still under way (in its save) starts nothing afterwards.
  (void)tally::stop_sync(*sync, false);
  // Every connector of the sync, those being started included, ends: one that ignores TERM is
  // killed after 5 s, so the wait is a little longer than that. One that obeys ends it at once.
  // On a machine so loaded that the reapers did not get there in time, whatever still runs is
  // killed now, so that no connector outlives the application.
  if (!tally::wait_for_sync_connectors(std::chrono::seconds(6))) tally::kill_sync_connectors();

  // The local runtime stops last, and only when a local start succeeded in this run: a start
  // still under way registered nothing, so whatever it started runs on, and the next launch
  // recovers from it.
  if (auto runtime = app.state().find<local::LocalRuntime>()) local::stop_local_runtime(*runtime);
}

}  // namespace vantiro
