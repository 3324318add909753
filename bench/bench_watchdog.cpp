// Watchdog restart latency: from the moment the engine dies (SIGKILL) until the restarted
// stand-in engine has begun (its run counter moved on), with the product's 500 ms poll.
// The stand-in: VANTIRO_STANDIN_ENGINE, else <build>/tests/fixtures/vantiro_standin_engine.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "fixtures.h"
#include "local/local_runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace vantiro;

fs::path standin() {
  if (const char* p = std::getenv("VANTIRO_STANDIN_ENGINE")) return p;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "fixtures" /
         "vantiro_standin_engine";
}

int runs(const fs::path& dir) {
  auto text = read_file(dir / "standin-runs");
  return text ? std::atoi(text->c_str()) : 0;
}

void BM_WatchdogRestartLatency(benchmark::State& state) {
  const vantiro::testing::TempDir folder("vantiro-bench-wd");
  const fs::path dir = folder.path();
  auto runtime = std::make_shared<local::LocalRuntime>();
  runtime->launch = local::EngineLaunch{
      standin(), dir,
      {{"VANTIRO_STANDIN_EXIT", "hang"}, {"VANTIRO_PARENT_PID", std::to_string(::getpid())}},
      dir / "engine.log"};
  auto engine = local::spawn_engine(runtime->launch, false);
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  runtime->engine_process.emplace(std::move(*engine));
  // Kills are counted ends; a clock that moves on 1000 s at each reading keeps every earlier
  // restart out of the 300 s window, so the limit never ends the run. The poll is the
  // product's.
  auto readings = std::make_shared<std::atomic<long>>(0);
  local::WatchdogTiming timing;
  timing.now = [readings] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(1000 * readings->fetch_add(1)));
  };
  std::thread watchdog(local::run_engine_watchdog, runtime, timing);
  while (runs(dir) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> phase(0, 499);
  for (auto _ : state) {
    const int before = runs(dir);
    pid_t pid;
    {
      std::lock_guard lock(runtime->engine_mutex);
      pid = runtime->engine_process->pid();
    }
    // Arg 1: the engine dies at a random moment of the watchdog's poll cycle. Arg 0: right
    // after the restart was seen, which is just after a poll: the worst case, a whole period.
    if (state.range(0) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(pid, SIGKILL);
    while (runs(dir) == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  local::stop_local_runtime(*runtime);
  watchdog.join();
}
BENCHMARK(BM_WatchdogRestartLatency)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
