// Renders through the page command, as the shop's pages ask for them: window "main" on the
// application's own page, the real dispatcher, `render_document` with the "bytes" action,
// timed inside the page with performance.now() from the call to the ArrayBuffer in hand.
// Driven line by line on standard input, so that another program can interleave it with
// renders of its own (bench/render_vs_chromium.sh does):
//
//   load NAME PATH     the HTML file at PATH becomes document NAME (answers "ok")
//   render NAME OUT    renders NAME, writes the PDF to OUT, answers "<ms> <bytes>"
//   quit
//
// Needs the X display.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "framework/app.h"
#include "main/invoke.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

vantiro::fw::App* g_app = nullptr;

vantiro::Result<std::string> eval(const std::string& script) {
  auto promise = std::make_shared<std::promise<vantiro::Result<std::string>>>();
  auto future = promise->get_future();
  g_app->window("main")->eval_with_result(script, [promise](vantiro::Result<std::string> r) { promise->set_value(std::move(r)); });
  return future.get();
}

// Runs an async function body in the page and answers its JSON result.
json js(const std::string& body) {
  eval("window.__done = undefined; (async () => {" + body +
       "\n})().then(v => { window.__done = {ok: v}; }, e => { window.__done = {err: String(e)}; }); 0;");
  for (;;) {
    auto r = eval("window.__done === undefined ? '' : JSON.stringify(window.__done)");
    if (r) {
      auto text = json::parse(*r, nullptr, false);
      if (text.is_string() && !text.get<std::string>().empty()) return json::parse(text.get<std::string>());
    }
    std::this_thread::sleep_for(2ms);
  }
}

void serve() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, name, path;
    words >> verb >> name >> path;
    if (verb == "quit") break;
    if (verb == "load") {
      std::ifstream in(path, std::ios::binary);
      std::stringstream html;
      html << in.rdbuf();
      auto r = js("window.__docs = window.__docs || {}; window.__docs[" + json(name).dump() + "] = " +
                  json(html.str()).dump() + "; return true;");
      std::cout << (r.contains("ok") ? "ok" : "error " + r.dump()) << std::endl;
    } else if (verb == "render") {
      auto r = js("const t0 = performance.now(); const pdf = await __VANTIRO__.core.invoke('render_document', "
                  "{html: window.__docs[" + json(name).dump() + "], action: 'bytes'}); const ms = performance.now() - t0; "
                  "window.__last = new Uint8Array(pdf); return [ms, pdf.byteLength];");
      if (!r.contains("ok")) {
        std::cout << "error " << r.dump() << std::endl;
        continue;
      }
      // The bytes leave the page outside the timed part, for the size and page checks.
      auto b64 = eval("(() => { let s = ''; const a = window.__last; for (let i = 0; i < a.length; i += 32768) "
                      "s += String.fromCharCode.apply(null, a.subarray(i, i + 32768)); return btoa(s); })()");
      if (b64) {
        auto text = json::parse(*b64, nullptr, false);
        if (text.is_string()) {
          std::ofstream out(path + ".b64", std::ios::binary);
          out << text.get<std::string>();
        }
      }
      std::cout << r["ok"][0].get<double>() << " " << r["ok"][1].get<long>() << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/vantiro-render-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 2;
  std::string root = dir;
  for (const char* sub : {"/home", "/cache", "/runtime", "/tmp"}) ::mkdir((root + sub).c_str(), 0700);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
  ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  std::thread runner;
  vantiro::fw::AppBuilder builder;
  builder.invoke_handler(vantiro::handle_invoke);
  builder.setup([&](vantiro::fw::App app) -> vantiro::Status {
    vantiro::fw::WindowSpec spec;
    spec.label = "main";
    spec.url = app.asset_url("starting.html");  // the application's own origin
    spec.title = "Render bench";
    auto w = app.create_window(std::move(spec));
    if (!w) return vantiro::fail(w.error());
    runner = std::thread([app] {
      while (true) {
        auto r = eval("document.readyState + typeof window.__VANTIRO__");
        if (r && *r == "\"completeobject\"") break;
        std::this_thread::sleep_for(20ms);
      }
      std::cout << "ready" << std::endl;
      serve();
      app.exit(0);
    });
    return {};
  });
  auto app = builder.build(vantiro::config::build_context(), {argv[0]});
  if (!app) return 2;
  g_app = &*app;
  (void)argc;
  app->run(nullptr);
  if (runner.joinable()) runner.join();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::_Exit(0);
}
