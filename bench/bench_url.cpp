// Parse throughput of the addresses the application handles: its own origins, the local
// engine, relative links against a page, and a Unicode host that goes through IDNA.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.h"

namespace {

// These are the six addresses of BM_ParseTypical, picked by index through DenseRange(0, 5). Index
// 1 is also the URL that BM_HrefAndOrigin serializes, so its query and fragment are part of that
// measurement.
const char* const kAddresses[] = {
    "https://app.vantiro.example/",
    "https://books.vantiro.example/ledger/2026/entries?page=3&sort=date#row-14",
    "http://127.0.0.1:8123/api",
    "http://[::1]:9000/",
    "file:///home/user/.local/share/vantiro/local/index.html",
    "data:text/html,<p>hello</p>",
};

void BM_ParseTypical(benchmark::State& state) {
  // state.range(0) runs from 0 to 5, matching the six entries; a seventh entry would go unmeasured
  // until the range is widened.
  const char* input = kAddresses[state.range(0)];
  for (auto _ : state) {
    auto url = vantiro::parse_url(input);
    benchmark::DoNotOptimize(url);
  }
  // The label shows the address beside each result, since the argument alone gives only the index.
  state.SetLabel(input);
}
BENCHMARK(BM_ParseTypical)->DenseRange(0, 5);

void BM_ParseRelative(benchmark::State& state) {
  // The base is parsed once, outside the loop, so only the relative resolution is timed, which
  // climbs one segment up from the base's path.
  const auto base = vantiro::parse_url("https://app.vantiro.example/books/list?page=2");
  for (auto _ : state) {
    auto url = vantiro::parse_url("../reports/summary?year=2026", &*base);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseRelative);

void BM_ParseUnicodeHost(benchmark::State& state) {
  for (auto _ : state) {
    // The host holds non-ASCII bytes, so parsing goes through IDNA mapping of the host.
    auto url = vantiro::parse_url("https://b\xC3\xBC" "cher.example/");
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseUnicodeHost);

void BM_HrefAndOrigin(benchmark::State& state) {
  const auto url = vantiro::parse_url(kAddresses[1]);
  for (auto _ : state) {
    auto href = url->href();
    auto origin = url->origin();
    benchmark::DoNotOptimize(href);
    benchmark::DoNotOptimize(origin);
  }
}
BENCHMARK(BM_HrefAndOrigin);

// Every case of the browsers' conformance table: its base (when it has one) parsed, then its
// input against that base, once per case per iteration.
void BM_ConformanceTable(benchmark::State& state) {
  std::ifstream in(std::string(VANTIRO_TEST_DATA_DIR) + "/wpt-url/urltestdata.json");
  // The table is parsed without exceptions: a missing or malformed file yields a discarded value
  // with no case objects, which leaves cases empty and skips the run below.
  const auto table = nlohmann::json::parse(in, nullptr, false);
  std::vector<std::pair<std::string, std::string>> cases;  // input, base ("" for none)
  size_t bytes = 0;
  for (const auto& c : table) {
    if (!c.is_object() || !c.contains("input")) continue;
    // A case without a string base gets "", which the loop reads as "no base". The table's comment
    // strings are skipped just above, since they are not objects.
    std::string base = c.contains("base") && c["base"].is_string() ? c["base"].get<std::string>() : "";
    cases.emplace_back(c["input"].get<std::string>(), std::move(base));
    // bytes counts the input and base text of each case once: the text fed to the parser in one
    // iteration.
    bytes += cases.back().first.size() + cases.back().second.size();
  }
  if (cases.empty()) {
    state.SkipWithError("the conformance table was not found");
    return;
  }
  for (auto _ : state) {
    for (const auto& [input, base] : cases) {
      if (base.empty()) {
        auto url = vantiro::parse_url(input);
        benchmark::DoNotOptimize(url);
        continue;
      }
      // The base is parsed inside the loop for each case, so its cost is counted. A base that
      // fails to parse leaves the input to be parsed with no base at all.
      auto parsed_base = vantiro::parse_url(base);
      auto url = vantiro::parse_url(input, parsed_base ? &*parsed_base : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  // Items are cases, not parse calls: a case with a base makes two calls but counts once.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cases.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConformanceTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
