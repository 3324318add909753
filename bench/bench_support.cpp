/*
 * Runs a page benchmark: run_page builds the application with window "main", records it in g_app
 * and, once the page reports its API, runs the body on a thread beside the event loop. eval and js
 * reach that window from the body's thread. eval blocks on a promise that the window's result
 * callback fills. js starts an async script that stores its outcome in window.__done, then polls
 * for it. Both need run_page to have set g_app first.
 */
#include "bench_support.h"

#include <future>
#include <memory>
#include <thread>

#include "config/app_config.h"
#include "main/commands.h"
#include "runner.h"

namespace vantiro::bench {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Set by run_page before the loop starts.
fw::App* g_app = nullptr;

}  // namespace

int run_page(fw::AppBuilder& builder, const std::string& title, const char* argv0, std::function<void()> body,
             std::function<Status(fw::App&)> prepare) {
  builder.setup([&](fw::App app) -> Status {
    fw::WindowSpec spec;
    spec.label = "main";
    spec.url = app.asset_url("starting.html");  // the application's own origin
    spec.title = title;
    auto w = app.create_window(std::move(spec));
    if (!w) return fail(w.error());
    return {};
  });
  auto app = builder.build(config::build_context(command_names()), {argv0});
  if (!app) return 2;
  g_app = &*app;
  if (prepare) {
    if (auto ok = prepare(*app); !ok) return 2;
  }
  return testing::run_beside_loop(*app, [&] {
    // Wait for the page and its API.
    while (true) {
      auto r = eval("document.readyState + typeof window.__VANTIRO__");
      // eval answers JSON text, so the joined string arrives quoted.
      if (r && *r == "\"completeobject\"") break;
      std::this_thread::sleep_for(20ms);
    }
    body();
    return 0;
  });
}

Result<std::string> eval(const std::string& script) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  g_app->window("main")->eval_with_result(script, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  return future.get();
}

json js(const std::string& body, std::chrono::milliseconds poll) {
  eval("window.__done = undefined; (async () => {" + body +
       "\n})().then(v => { window.__done = {ok: v}; }, e => { window.__done = {err: String(e)}; }); 0;");
  for (;;) {
    auto r = eval("window.__done === undefined ? '' : JSON.stringify(window.__done)");
    if (r) {
      auto text = json::parse(*r, nullptr, false);
      // The stored JSON comes back quoted twice: one parse yields the text, a second the outcome
      // object; an empty string means still running.
      if (text.is_string() && !text.get<std::string>().empty()) return json::parse(text.get<std::string>());
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace vantiro::bench
