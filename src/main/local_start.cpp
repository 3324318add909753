#include "main/local_start.h"

#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "base/json_text.h"
#include "base/thread.h"
#include "base/url.h"
#include "config/permissions.h"

namespace vantiro {

std::string failure_script(std::string_view text) {
  // Non-ASCII characters go through as they are; ill-formed bytes (a system error's text is
  // whatever the C library wrote) become U+FFFD rather than break the script.
  const std::string literal =
      compact_json(nlohmann::json(std::string(text)));
  return "window.vtFailed && window.vtFailed(" + literal + ")";
}

namespace {

// The watchdog runs for the life of the process beside the engine it watches.
// Without its watchdog an engine that dies would leave the window on a dead page, with nothing
// to restart it: that is no state to go on in.
void start_engine_watchdog(std::shared_ptr<local::LocalRuntime> runtime) {
  if (auto watched = start_detached("engine watchdog",
                                    [runtime = std::move(runtime)] { local::run_engine_watchdog(runtime); });
      !watched) {
    fatal(watched.error());
  }
}

// Makes the runtime the application's and answers the engine's address: it goes into the state
// store (where the Tally resolver finds it), and the engine's port becomes the one loopback
// port whose pages are the application's, before window "main" is sent there.
std::string register_runtime(fw::App app, std::shared_ptr<local::LocalRuntime> runtime) {
  const std::string base_url = runtime->base_url;
  app.state().manage<local::LocalRuntime>(std::move(runtime));
  if (auto url = parse_url(base_url)) {
    if (auto port = config::served_port(*url)) config::main_loopback_port()->set(*port);
  }
  return base_url;
}

}  // namespace

void start_local_runtime(LocalRuntimeStart start) {
  // Window "main" as it is now: only a window that existed when the start began is moved on.
  std::shared_ptr<fw::Window> window = start.app_handle.window("main");
  const std::string version = start.app_handle.context().config.version;

  auto runtime = local::bring_up_local_runtime({.paths = start.paths,
                                                .data_dir = start.data_dir,
                                                .app_version = version,
                                                .extra_env = std::move(start.extra_env)});
  if (!runtime) {
    // Nothing is registered; the start page says why.
    if (window) (void)window->eval(failure_script(runtime.error()));
    return;
  }

  // The watchdog, then the registration, then the window: the page can ask for the runtime
  // (the Tally resolver) as soon as it is on the engine.
  start_engine_watchdog(*runtime);
  const std::string base_url = register_runtime(start.app_handle, std::move(*runtime));
  if (window) (void)window->navigate(base_url);
}

void run_local_runtime_thread(LocalRuntimeStart start) { start_local_runtime(std::move(start)); }

void spawn_local_runtime_thread(LocalRuntimeStart start) {
  // Without it the start page would wait for ever for a runtime that never comes.
  if (auto started = start_detached("local start",
                                    [start = std::move(start)]() mutable { run_local_runtime_thread(std::move(start)); });
      !started) {
    fatal(started.error());
  }
}

}  // namespace vantiro
