// The engine file check against "openssl dgst -sha256" on the same 256 MiB file, in the
// same run. The file is made once under the temporary folder (page cache warm for both).
// Run: build/bench/bench_digest   (VANTIRO_DIGEST_MIB=<size> to change the size)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "local/runtime_layout.h"

namespace {

namespace fs = std::filesystem;

// One file shared by both benchmarks: its size comes from VANTIRO_DIGEST_MIB, and its reference
// SHA-256 is taken from openssl once.
struct DigestFile {
  fs::path path;
  std::string digest;
  size_t bytes = 0;
  DigestFile() {
    const char* mib = std::getenv("VANTIRO_DIGEST_MIB");
    // Shifting by 20 turns MiB into bytes: 256 << 20 = 268435456. A non-numeric value makes atoi
    // answer 0, giving an empty file.
    bytes = static_cast<size_t>(mib ? std::atoi(mib) : 256) << 20;
    path = fs::temp_directory_path() / ("vantiro-bench-digest-" + std::to_string(::getpid()));
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto fd = vantiro::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Writes whole 1 MiB chunks, stamping byte 0 with the MiB index so chunks differ. Writing
    // stops at once when the file could not be opened.
    for (size_t done = 0; fd && done < bytes; done += chunk.size()) {
      chunk[0] = static_cast<char>(done >> 20);
      (void)vantiro::write_all(fd->get(), chunk);
    }
    auto run = vantiro::run_to_end(vantiro::Command{
        .program = "openssl", .args = {"dgst", "-sha256", "-r", path.string()}, .search_path = true});
    // With -r the hex digest comes first, so 64 characters hold the 32-byte hash; the digest stays
    // empty when openssl fails.
    if (run && run->status.success()) digest = run->out.substr(0, 64);
  }
  ~DigestFile() { ::unlink(path.c_str()); }
};

DigestFile& file() {
  static DigestFile f;
  return f;
}

void BM_CheckEngineDigest(benchmark::State& state) {
  auto& f = file();
  for (auto _ : state) {
    auto ok = vantiro::local::check_engine_digest(f.path, f.digest);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  // E.g. 10 iterations over 256 MiB count 2684354560 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_OpensslDgstProcess(benchmark::State& state) {
  auto& f = file();
  for (auto _ : state) {
    auto run = vantiro::run_to_end(vantiro::Command{
        .program = "openssl", .args = {"dgst", "-sha256", "-r", f.path.string()}, .search_path = true});
    if (!run || !run->status.success() || run->out.substr(0, 64) != f.digest)
      state.SkipWithError("openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

// Each runs for at least 2 seconds.
BENCHMARK(BM_CheckEngineDigest)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OpensslDgstProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
