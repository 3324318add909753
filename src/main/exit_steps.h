#pragma once
#include "framework/app.h"

namespace vantiro {

// The exit steps, in order, on the UI thread: cancel a running Tally import, stop the Tally
// sync without forgetting it and wait for its connector's end (killing it when the wait runs
// out), stop the local runtime when one runs.
void run_exit_steps(fw::App app);

}  // namespace vantiro
