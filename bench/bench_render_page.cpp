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
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "runner.h"
#include "framework/app.h"
#include "main/invoke.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using vantiro::bench::eval;

// Runs an async function body in the page and answers its JSON result.
json js(const std::string& body) { return vantiro::bench::js(body, 2ms); }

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
  (void)argc;
  int status = 2;
  {
    vantiro::testing::PrivateHome home("vantiro-render-bench");
    vantiro::fw::AppBuilder builder;
    builder.invoke_handler(vantiro::handle_invoke);
    status = vantiro::bench::run_page(builder, "Render bench", argv[0], [] {
      std::cout << "ready" << std::endl;
      serve();
    });
  }
  std::_Exit(status);
}
