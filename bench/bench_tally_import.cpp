// Import events forwarded to a real page (run under an X display): the whole road from the
// stand-in connector's output lines through the import's output thread and the page's
// channel to the page's handler, order checked in the page; beside it, in the same
// iteration, the channel's floor (the same number of events of the same shape sent from
// native code straight into a channel).
//
//   DISPLAY=:60 build/bench/bench_tally_import
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "config/app_config.h"
#include "framework/app.h"
#include "main/invoke.h"
#include "tally/state.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

vantiro::fw::App* g_app = nullptr;
constexpr int kEvents = 20000;

// The real dispatcher; a tally_import call carrying "floor" instead sends that many events
// from native code, the transport's floor.
bool bench_handler(vantiro::fw::App app, std::shared_ptr<vantiro::fw::Invoke> c) {
  if (c->command == "tally_import") {
    auto a = json::parse(c->body, nullptr, false);
    if (a.is_object() && a.contains("floor")) {
      auto channel = c->channel(a.value("onEvent", ""));
      if (!channel) return c->responder.error(channel.error()), true;
      app.runtime().spawn([c, ch = *channel, n = a.value("floor", 0)] {
        c->responder.json("null");
        for (int i = 0; i < n; ++i) ch.send(json{{"event", "row"}, {"n", i}});
        ch.send(json{{"cancelled", false}, {"code", 0}, {"event", "exit"}, {"stderr", ""}});
      });
      return true;
    }
  }
  return vantiro::handle_invoke(app, c);
}

vantiro::Result<std::string> eval(const std::string& script) {
  auto promise = std::make_shared<std::promise<vantiro::Result<std::string>>>();
  auto future = promise->get_future();
  g_app->window("main")->eval_with_result(script, [promise](vantiro::Result<std::string> r) { promise->set_value(std::move(r)); });
  future.wait();
  return future.get();
}

json js(const std::string& body) {
  eval("window.__done = undefined; (async () => {" + body +
       "\n})().then(v => { window.__done = {ok: v}; }, e => { window.__done = {err: String(e)}; }); 0;");
  for (;;) {
    auto r = eval("window.__done === undefined ? '' : JSON.stringify(window.__done)");
    if (r) {
      auto text = json::parse(*r, nullptr, false);
      if (text.is_string() && !text.get<std::string>().empty()) return json::parse(text.get<std::string>());
    }
    std::this_thread::sleep_for(5ms);
  }
}

// One import (or floor run) of kEvents events: milliseconds from the call to the exit event.
json run_once(bool floor) {
  return js(R"(
    const N = )" + std::to_string(kEvents) + R"(;
    let next = 0, bad = 0, done;
    const all = new Promise(res => done = res);
    const ch = new __VANTIRO__.core.Channel(m => {
      if (m.event === 'exit') { if (next !== N) bad++; done(); return; }
      if (m.event !== 'row' || m.n !== next) bad++;
      next++;
    });
    const t0 = performance.now();
    await __VANTIRO__.core.invoke("tally_import", {onEvent: ch, code: "BENCH-1", map: {}, server: "https://books.example")" +
            (floor ? ", floor: N" : "") + R"(});
    await all;
    if (bad) throw "out of order or lost: " + bad;
    return performance.now() - t0;)");
}

void BM_ImportEventsToPage(benchmark::State& state) {
  double import_ms = 0, floor_ms = 0;
  for (auto _ : state) {
    auto f = run_once(true);
    auto r = run_once(false);
    if (!r.contains("ok") || !f.contains("ok")) {
      state.SkipWithError((r.dump() + " " + f.dump()).c_str());
      return;
    }
    import_ms += r["ok"].get<double>();
    floor_ms += f["ok"].get<double>();
    state.SetIterationTime(r["ok"].get<double>() / 1000.0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEvents);
  const double n = static_cast<double>(state.iterations()) * kEvents;
  state.counters["import_events_per_s"] = n / (import_ms / 1000.0);
  state.counters["floor_events_per_s"] = n / (floor_ms / 1000.0);
  state.counters["import_over_floor_time"] = import_ms / floor_ms;
}

BENCHMARK(BM_ImportEventsToPage)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char dir[] = "/tmp/vantiro-tally-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 2;
  std::string root = dir;
  for (const char* sub : {"/home", "/cache", "/runtime"}) ::mkdir((root + sub).c_str(), 0700);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The stand-in engine as the connector, printing kEvents lines per import.
  const std::filesystem::path engine_dir = root + "/resources/local-runtime/engine";
  std::filesystem::create_directories(engine_dir);
  std::filesystem::create_symlink(VANTIRO_STANDIN_ENGINE, engine_dir / "vantiro-engine");
  ::setenv("VANTIRO_RESOURCE_DIR", (root + "/resources").c_str(), 1);
  ::setenv("VANTIRO_STANDIN_IMPORT_LINES", std::to_string(kEvents).c_str(), 1);

  std::thread runner;
  vantiro::fw::AppBuilder builder;
  builder.manage(std::make_shared<vantiro::tally::Import>());
  builder.manage(std::make_shared<vantiro::tally::Sync>());
  builder.invoke_handler(bench_handler);
  builder.setup([&](vantiro::fw::App app) -> vantiro::Status {
    vantiro::fw::WindowSpec spec;
    spec.label = "main";
    spec.url = app.asset_url("starting.html");  // the application's own origin
    spec.title = "Tally import bench";
    auto w = app.create_window(std::move(spec));
    if (!w) return vantiro::fail(w.error());
    runner = std::thread([app] {
      while (true) {
        auto r = eval("document.readyState + typeof window.__VANTIRO__");
        if (r && *r == "\"completeobject\"") break;
        std::this_thread::sleep_for(20ms);
      }
      benchmark::RunSpecifiedBenchmarks();
      app.exit(0);
    });
    return {};
  });
  auto app = builder.build(vantiro::config::build_context(), {argv[0]});
  if (!app) return 2;
  g_app = &*app;
  app->run(nullptr);
  if (runner.joinable()) runner.join();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::_Exit(0);
}
