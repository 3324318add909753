// Decoding of page command arguments: the 1 MiB "data" array of print_raw (about 3.7 MB of
// JSON, the largest payload pages send) and a small call, from the JSON text to the bytes; the
// byte array beside the general reader (every value through simdjson's DOM). For a fair
// comparison run the two interleaved:
//   build/bench/bench_invoke_args --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "config/permissions.h"
#include "framework/invoke_args.h"
#include "main/commands.h"

namespace {

std::string byte_array_payload(size_t n) {
  std::mt19937 rng(7);
  std::string out = R"({"printer":null,"data":[)";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += std::to_string(rng() % 256);
  }
  out += R"(],"jobName":"Receipt 42"})";
  return out;
}

template <bool kGeneral>
void BM_DecodePrintRaw(benchmark::State& state) {
  const std::string body = byte_array_payload(static_cast<size_t>(state.range(0)));
  const auto shape = vantiro::find_command("print_raw")->shape();
  for (auto _ : state) {
    auto args = kGeneral ? vantiro::fw::detail::decode_call_general(shape, false, body)
                         : vantiro::fw::decode_call(shape, false, body);
    if (!args) state.SkipWithError(args.error().c_str());
    benchmark::DoNotOptimize(args);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.SetLabel(std::to_string(body.size()) + " bytes of JSON");
}
BENCHMARK(BM_DecodePrintRaw<false>)->Name("BM_DecodePrintRaw")->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePrintRaw<true>)->Name("BM_DecodePrintRaw_General")->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_DecodeSmall(benchmark::State& state) {
  const std::string body = R"({"onEvent":"__CHANNEL__:0123456789abcdef","code":"ACME","map":{"ledger":"Sales"},"server":"http://127.0.0.1:8123","port":9000,"history":true})";
  const auto shape = vantiro::find_command("tally_import")->shape();
  for (auto _ : state) {
    auto args = vantiro::fw::decode_call(shape, false, body);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_DecodeSmall);

void BM_PermissionCheck(benchmark::State& state) {
  auto port = std::make_shared<vantiro::config::LoopbackPort>();
  port->set(8123);
  vantiro::config::PermissionTable table(vantiro::command_names(),
                                         {"https://app.vantiro.example", "https://books.vantiro.example",
                                          "https://dash.partner.example"},
                                         port);
  for (auto _ : state) {
    auto r = table.check("plugin:window|is_maximized", "main", "http://127.0.0.1:8123");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PermissionCheck);

}  // namespace

BENCHMARK_MAIN();
