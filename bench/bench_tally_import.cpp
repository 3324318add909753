// Import events forwarded to a real page (run under an X display): the whole road from the
// stand-in connector's output lines through the import's output thread and the page's
// channel to the page's handler, order checked in the page; beside it, in the same
// iteration, the channel's floor (the same number of events of the same shape sent from
// native code straight into a channel).
//
//   DISPLAY=:60 build/bench/bench_tally_import
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "bench_support.h"
#include "runner.h"
#include "framework/app.h"
#include "main/invoke.h"
#include "tally/state.h"

namespace {

using json = nlohmann::json;
using vantiro::bench::js;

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
  int status = 2;
  {
    vantiro::testing::PrivateHome home("vantiro-tally-bench", /*own_tmpdir=*/false);
    const std::string root = home.root().string();
    // The stand-in engine as the connector, printing kEvents lines per import.
    const std::filesystem::path engine_dir = root + "/resources/local-runtime/engine";
    std::filesystem::create_directories(engine_dir);
    std::filesystem::create_symlink(VANTIRO_STANDIN_ENGINE, engine_dir / "vantiro-engine");
    ::setenv("VANTIRO_RESOURCE_DIR", (root + "/resources").c_str(), 1);
    ::setenv("VANTIRO_STANDIN_IMPORT_LINES", std::to_string(kEvents).c_str(), 1);

    vantiro::fw::AppBuilder builder;
    builder.manage(std::make_shared<vantiro::tally::Import>());
    builder.manage(std::make_shared<vantiro::tally::Sync>());
    builder.invoke_handler(bench_handler);
    status = vantiro::bench::run_page(builder, "Tally import bench", argv[0], [] { benchmark::RunSpecifiedBenchmarks(); });
  }
  std::_Exit(status);
}
