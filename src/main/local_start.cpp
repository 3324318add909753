#include "main/local_start.h"

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fatal.h"
#include "base/url.h"
#include "config/permissions.h"

namespace vantiro {

std::string failure_script(std::string_view text) {
  // Non-ASCII characters go through as they are; ill-formed bytes (a system error's text is
  // whatever the C library wrote) become U+FFFD rather than break the script.
  const std::string literal =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "window.vtFailed && window.vtFailed(" + literal + ")";
}

void start_local_runtime(LocalRuntimeStart start) {
  // 1. The window, looked up once, and the configured version.
  std::shared_ptr<fw::Window> window = start.app_handle.window("main");
  const std::string version = start.app_handle.context().config.version;

  // 2-11. The engine file check, the folder, the secrets, the database server, the engine.
  auto runtime = local::bring_up_local_runtime({.paths = start.paths,
                                                .data_dir = start.data_dir,
                                                .app_version = version,
                                                .extra_env = std::move(start.extra_env)});
  if (!runtime) {
    // 13. Nothing is registered; the start page says why.
    if (window) (void)window->eval(failure_script(runtime.error()));
    return;
  }

  // 12. The watchdog, then the registration, then the window: the page can ask for the
  // runtime (the Tally resolver) as soon as it is on the engine.
  try {
    std::thread(local::run_engine_watchdog, *runtime, local::WatchdogTiming{}).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("the engine watchdog thread could not be started: ") + e.what());
  }
  const std::string base_url = (*runtime)->base_url;
  start.app_handle.state().manage<local::LocalRuntime>(std::move(*runtime));
  // The engine's port becomes the one loopback port whose pages are the application's,
  // before window "main" is sent there.
  if (auto url = parse_url(base_url)) {
    if (auto port = config::served_port(*url)) config::main_loopback_port()->set(*port);
  }
  if (window) (void)window->navigate(base_url);
}

void run_local_runtime_thread(LocalRuntimeStart start) { start_local_runtime(std::move(start)); }

void spawn_local_runtime_thread(LocalRuntimeStart start) {
  try {
    std::thread(run_local_runtime_thread, std::move(start)).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("the local start thread could not be started: ") + e.what());
  }
}

}  // namespace vantiro
