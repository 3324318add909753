// Parse throughput of the addresses the application handles: its own origins, the local
// engine, relative links against a page, and a Unicode host that goes through IDNA.
#include <benchmark/benchmark.h>

#include "base/url.h"

namespace {

const char* const kAddresses[] = {
    "https://app.vantiro.example/",
    "https://books.vantiro.example/ledger/2026/entries?page=3&sort=date#row-14",
    "http://127.0.0.1:8123/api",
    "http://[::1]:9000/",
    "file:///home/user/.local/share/vantiro/local/index.html",
    "data:text/html,<p>hello</p>",
};

void BM_ParseTypical(benchmark::State& state) {
  const char* input = kAddresses[state.range(0)];
  for (auto _ : state) {
    auto url = vantiro::parse_url(input);
    benchmark::DoNotOptimize(url);
  }
  state.SetLabel(input);
}
BENCHMARK(BM_ParseTypical)->DenseRange(0, 5);

void BM_ParseRelative(benchmark::State& state) {
  const auto base = vantiro::parse_url("https://app.vantiro.example/books/list?page=2");
  for (auto _ : state) {
    auto url = vantiro::parse_url("../reports/summary?year=2026", &*base);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_ParseRelative);

void BM_ParseUnicodeHost(benchmark::State& state) {
  for (auto _ : state) {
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

}  // namespace

BENCHMARK_MAIN();
