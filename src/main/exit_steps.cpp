#include "main/exit_steps.h"

#include "local/local_runtime.h"
#include "tally/state.h"

namespace vantiro {

void run_exit_steps(fw::App app) {
  // The shared objects must exist; a missing one is a programming error (fatal).
  auto import = app.state().get<tally::Import>();
  auto sync = app.state().get<tally::Sync>();
  (void)import;
  (void)sync;
  // 1-2. FIXME: cancel_import and stop_sync are called here once the Tally link exists.

  // 3. The local runtime, when a local start succeeded in this run. A start still under way
  // registered nothing, so whatever it started runs on; the next launch recovers from it.
  if (auto runtime = app.state().find<local::LocalRuntime>()) local::stop_local_runtime(*runtime);
}

}  // namespace vantiro
