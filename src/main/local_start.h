#pragma once
// The local start of a local run, on a thread of its own: the database server and the
// engine come up, LocalRuntime is registered, and window "main" moves from the start page
// onto the engine, or the start page is told why not.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "framework/app.h"
#include "local/local_runtime.h"
#include "local/runtime_layout.h"

namespace vantiro {

// What the setup step hands over; moved into the start thread, which consumes it.
struct LocalRuntimeStart {
  fw::App app_handle;
  local::LocalRuntimePaths paths;
  std::filesystem::path data_dir;
  std::vector<EnvEntry> extra_env;  // VANTIRO_CLOUD_URL, VANTIRO_MODE_FILE
};

// The body of the detached local start thread.
void run_local_runtime_thread(LocalRuntimeStart start);

// The local start itself. Success: the watchdog runs, LocalRuntime is registered
// in the state store, then window "main" (when it existed at the start) goes to the engine.
// Failure: nothing is registered and the start page's window.vtFailed gets the sentence.
void start_local_runtime(LocalRuntimeStart start);

// "window.vtFailed && window.vtFailed(<text as a JSON string literal>)"
std::string failure_script(std::string_view text);

// Starts the detached start thread; a thread that cannot be started is fatal.
void spawn_local_runtime_thread(LocalRuntimeStart start);

}  // namespace vantiro
