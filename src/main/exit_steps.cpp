#include "main/exit_steps.h"

#include "tally/state.h"

namespace vantiro {

void run_exit_steps(fw::App app) {
  // The shared objects must exist; a missing one is a programming error (fatal).
  auto import = app.state().get<tally::Import>();
  auto sync = app.state().get<tally::Sync>();
  (void)import;
  (void)sync;
  // FIXME: cancel_import, stop_sync and stop_local_runtime are called here once the
  // Tally link and the local runtime exist in this tree.
}

}  // namespace vantiro
