// Page command round trips in a real window (run under an X display), each beside the bare
// scheme handler of the same shape (the transport's floor), timed inside the page with
// performance.now(): a small command, print_raw with a 1 MiB byte array decoded and checked,
// a 5 MiB binary answer read as an ArrayBuffer, and channel throughput with order checked.
//
//   DISPLAY=:60 build/bench/bench_ipc_page
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_support.h"
#include "floor_scheme.h"
#include "runner.h"
#include "framework/app.h"
#include "framework/invoke_args.h"
#include "main/commands.h"
#include "main/invoke.h"

namespace {

using json = nlohmann::json;
using vantiro::bench::js;

// The real dispatcher, except two bodies that are not in the tree yet: print_raw decodes and
// checks its arguments exactly as the real command does and stops before CUPS; render_document
// answers the size of binary asked for.
bool bench_handler(vantiro::fw::App app, std::shared_ptr<vantiro::fw::Invoke> c) {
  if (c->command == "print_raw") {
    auto args = vantiro::fw::decode_call(vantiro::find_command("print_raw")->shape(), c->raw, c->body);
    if (!args) return c->responder.error(args.error()), true;
    if (args->bytes("data").empty()) return c->responder.error("Nothing to print."), true;
    c->responder.json("null");
    return true;
  }
  if (c->command == "render_document") {
    auto a = json::parse(c->body, nullptr, false);
    c->responder.bytes(std::string(a.value("size", 0), '\x01'));
    return true;
  }
  if (c->command == "tally_import") {
    auto a = json::parse(c->body, nullptr, false);
    auto channel = c->channel(a.value("onEvent", ""));
    if (!channel) return c->responder.error(channel.error()), true;
    app.runtime().spawn([c, ch = *channel, n = a.value("count", 0)] {
      for (int i = 0; i < n; ++i) ch.send(json{{"i", i}});
      c->responder.json("null");
    });
    return true;
  }
  return vantiro::handle_invoke(app, c);
}

// Runs `per_call` (an async JS expression) `count` times in the page and reports the mean
// time of one call as the iteration's time.
void page_loop(benchmark::State& state, const std::string& setup, const std::string& per_call, int count) {
  js(setup + "; window.__bench_ready = true; return true;");
  for (auto _ : state) {
    auto r = js("const t0 = performance.now(); for (let k = 0; k < " + std::to_string(count) + "; k++) { " + per_call +
                "; } return (performance.now() - t0) / " + std::to_string(count) + ";");
    if (!r.contains("ok")) {
      state.SkipWithError(r.dump().c_str());
      return;
    }
    state.SetIterationTime(r["ok"].get<double>() / 1000.0);
  }
}

constexpr const char* kFloorPost =
    "window.floor = async function (path, body) { const r = await fetch('vantiro-floor://localhost' + path, {method: 'POST', body}); "
    "return r.headers.get('Content-Type').startsWith('application/octet-stream') ? r.arrayBuffer() : r.json(); }";

void BM_Floor_Small(benchmark::State& s) { page_loop(s, kFloorPost, "await floor('/small', JSON.stringify('desktop_mode') + '\\n{}')", 200); }
void BM_DesktopMode(benchmark::State& s) { page_loop(s, "", "await __VANTIRO__.core.invoke('desktop_mode').catch(e => e)", 200); }

constexpr const char* kMiB =
    "window.__data = Array.from({length: 1 << 20}, (_, i) => (i * 31) & 255)";
void BM_Floor_1MiBArray(benchmark::State& s) {
  page_loop(s, std::string(kFloorPost) + ";" + kMiB,
            "await floor('/small', JSON.stringify('print_raw') + '\\n' + JSON.stringify({data: window.__data}))", 5);
}
void BM_PrintRaw_1MiBArray(benchmark::State& s) {
  page_loop(s, kMiB, "await __VANTIRO__.core.invoke('print_raw', {data: window.__data})", 5);
}

void BM_Floor_5MiBBinary(benchmark::State& s) {
  page_loop(s, kFloorPost, "if ((await floor('/bytes/5242880', '\"render_document\"\\n{}')).byteLength !== 5242880) throw 'size'", 5);
}
void BM_RenderDocument_5MiBBinary(benchmark::State& s) {
  page_loop(s, "", "if ((await __VANTIRO__.core.invoke('render_document', {size: 5242880})).byteLength !== 5242880) throw 'size'", 5);
}

void BM_ChannelThroughput(benchmark::State& state) {
  const int n = 100000;
  for (auto _ : state) {
    auto r = js(R"(
      const N = )" + std::to_string(n) + R"(;
      let next = 0, bad = 0, done;
      const all = new Promise(res => done = res);
      const ch = new __VANTIRO__.core.Channel(m => { if (m.i !== next) bad++; if (++next === N) done(); });
      const t0 = performance.now();
      await __VANTIRO__.core.invoke("tally_import", {onEvent: ch, count: N});
      await all;
      if (bad) throw "out of order";
      return performance.now() - t0;)");
    if (!r.contains("ok")) {
      state.SkipWithError(r.dump().c_str());
      return;
    }
    state.SetIterationTime(r["ok"].get<double>() / 1000.0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

BENCHMARK(BM_Floor_Small)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DesktopMode)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_1MiBArray)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintRaw_1MiBArray)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_5MiBBinary)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderDocument_5MiBBinary)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelThroughput)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int status = 2;
  {
    vantiro::testing::PrivateHome home("vantiro-ipc-bench", /*own_tmpdir=*/false);
    vantiro::fw::AppBuilder builder;
    builder.invoke_handler(bench_handler);
    status = vantiro::bench::run_page(
        builder, "IPC bench", argv[0], [] { benchmark::RunSpecifiedBenchmarks(); },
        [](vantiro::fw::App& app) { return vantiro::fw::register_floor_scheme(app); });
  }
  std::_Exit(status);
}
