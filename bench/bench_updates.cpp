// Update checks and package verification against their plain counterparts, interleaved in
// each iteration on the same work:
//   - a check against a loopback HTTPS endpoint with nothing newer (from the call to the
//     answer) against a plain libcurl fetch of the same manifest;
//   - verifying a 100 MB package against `minisign -V` on the same file. The application
//     verifies the package in memory, as it was downloaded, so ours is timed on the bytes in
//     memory; the tool reads the file from the page cache (a warm-up run comes first).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "framework/update_facility/minisign.h"
#include "framework/update_facility/updater.h"
#include "update_fixtures.h"

namespace vt = vantiro::testing;
using Clock = std::chrono::steady_clock;

namespace {

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

size_t discard(char*, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(size * n, ' ');
  return size * n;
}

std::string plain_fetch(const std::string& url, const std::string& ca) {
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return body;
}

void BM_CheckNothingNewerVsPlainFetch(benchmark::State& state) {
  vt::TempDir dir;
  vt::TestCa ca(dir.path());
  vt::HttpsServer server(ca);
  server.route("/latest.json",
               vt::HttpsServer::Reply{200, vt::manifest_json("0.5.77", "n", server.url("/p.tar.gz"), "x")});
  vantiro::fw::UpdaterConfig config;
  config.endpoints = {server.url("/latest.json")};
  config.pubkey = vt::configured_pubkey();
  config.current = *vantiro::fw::parse_semver("0.5.77");
  config.ca_file = ca.ca_pem.string();
  auto updater = vantiro::fw::Updater::create(config);
  if (!updater) return state.SkipWithError(updater.error().c_str());
  double check_us = 0, plain_us = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto found = updater->check();
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(plain_fetch(server.url("/latest.json"), ca.ca_pem.string()));
    auto t2 = Clock::now();
    if (!found || *found) return state.SkipWithError("the check did not answer nothing newer");
    check_us += micros(t1 - t0);
    plain_us += micros(t2 - t1);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["check_us"] = check_us / state.iterations();
  state.counters["plain_curl_us"] = plain_us / state.iterations();
  state.counters["ratio"] = check_us / plain_us;
}
BENCHMARK(BM_CheckNothingNewerVsPlainFetch)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_Verify100MBVsMinisignTool(benchmark::State& state) {
  vt::TempDir dir;
  auto file = dir.path() / "package.tar.gz";
  {
    std::string data(100u << 20, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    vt::write_text(file, data);
  }
  const std::string sig = vt::minisign_sign(file, vt::test_secret_key());
  auto key = vantiro::fw::parse_minisign_key(vt::configured_pubkey());
  const std::vector<std::string> tool = {"minisign", "-V", "-q", "-p", vt::test_public_key().string(), "-m", file.string()};
  const std::string data = vt::read_text(file);
  if (vt::run_command(tool).status != 0) return state.SkipWithError("minisign did not verify");
  double ours_ms = 0, tool_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto ok = vantiro::fw::verify_minisign(
        *key, sig, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    auto t1 = Clock::now();
    int rc = vt::run_command(tool).status;
    auto t2 = Clock::now();
    if (!ok || rc != 0) return state.SkipWithError("a verification failed");
    ours_ms += micros(t1 - t0) / 1000;
    tool_ms += micros(t2 - t1) / 1000;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ours_ms"] = ours_ms / state.iterations();
  state.counters["minisign_tool_ms"] = tool_ms / state.iterations();
  state.counters["ratio"] = ours_ms / tool_ms;
}
BENCHMARK(BM_Verify100MBVsMinisignTool)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
