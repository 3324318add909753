// Memory of a sync fed many lines: the stand-in connector prints N event lines and N/10
// error lines, then exits; the supervisor records them all. Reported per run: the resident
// size's growth and its peak over the run (both in KiB), the events kept (at most 50) and
// the length of the error tail (at most 601 characters). Flat means the growth does not
// follow N. The stand-in: VANTIRO_STANDIN_ENGINE, else <build>/tests/fixtures/vantiro_standin_engine.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tally/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace vantiro;
using namespace std::chrono_literals;

fs::path standin() {
  if (const char* p = std::getenv("VANTIRO_STANDIN_ENGINE")) return p;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests" / "fixtures" /
         "vantiro_standin_engine";
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

void BM_SyncMemory(benchmark::State& state) {
  const long lines = state.range(0);
  const std::string steps = "lines=" + std::to_string(lines) + ",err=" + std::to_string(lines / 10) + ",exit=1";
  ::setenv("VANTIRO_STANDIN_SYNC_STEPS", steps.c_str(), 1);
  ::unsetenv("VANTIRO_STANDIN_SYNC_RECORD");
  double growth = 0, peak = 0, kept = 0, tail = 0;
  for (auto _ : state) {
    auto sync = std::make_shared<tally::Sync>();
    sync->periods = tally::SyncPeriods{1s, 3600s};
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again here
    const long before = status_kb("VmRSS:");
    tally::start_sync(sync, {"vtsk_bench", "https://books.example/", 9000}, fs::temp_directory_path(),
                      [](const tally::SyncConfig& c) -> tally::SyncLaunch {
                        return tally::SyncLaunchNow{{standin(), {"--tally-connector"}}, c.server};
                      });
    nlohmann::json last;
    for (;;) {
      last = tally::build_sync_status(*sync)["lastEvent"];
      if (last.is_object() && last.value("event", "") == "exit") break;
      std::this_thread::sleep_for(5ms);
    }
    growth = static_cast<double>(status_kb("VmRSS:") - before);
    peak = static_cast<double>(status_kb("VmHWM:") - before);
    kept = static_cast<double>(tally::build_sync_status(*sync)["recent"].size());
    tail = static_cast<double>(last["stderr"].get<std::string>().size());
    tally::stop_sync(*sync, true);
    while (sync.use_count() > 1) std::this_thread::sleep_for(5ms);
  }
  state.counters["rss_growth_kb"] = growth;
  state.counters["peak_growth_kb"] = peak;
  state.counters["events_kept"] = kept;
  state.counters["stderr_tail_bytes"] = tail;
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}
// Interleaved sizes, so that both ends are measured under the same load.
BENCHMARK(BM_SyncMemory)->Arg(10000)->Arg(1000000)->Arg(10000)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
