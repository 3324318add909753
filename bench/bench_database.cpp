// First-run creation and a warm database start against the MariaDB tools' own times,
// measured in the same run. Needs an installation folder in VANTIRO_MARIADB_DIR and must not
// run as root (mariadbd refuses it): use bench/database.sh, which provides both.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "local/database.h"
#include "local/first_run.h"
#include "local/runtime_layout.h"

namespace {

namespace fs = std::filesystem;
using namespace vantiro;
using namespace vantiro::local;

// Answers the installation folder from VANTIRO_MARIADB_DIR, or an empty path when it is unset;
// main refuses to run on an empty path, so the benchmarks use it unchecked.
fs::path mariadb_dir() {
  const char* dir = std::getenv("VANTIRO_MARIADB_DIR");
  return dir ? fs::path(dir) : fs::path();
}

// mkdtemp replaces the trailing XXXXXX in place with a unique suffix, e.g. "vantiro-bench-data"
// gives a folder like vantiro-bench-data-a1B2c3 under the temporary folder. The whole run aborts
// when creation fails.
fs::path fresh_folder(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

bool port_open(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Times only the initialiser on an empty folder. Folder creation and removal sit between
// PauseTiming and ResumeTiming, so they stay out of the measurement.
void BM_FirstRunCreation(benchmark::State& state) {
  const fs::path inst = mariadb_dir();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path data = fresh_folder("vantiro-bench-data");
    state.ResumeTiming();
    auto first = initialise_fresh_data_folder(data, inst);
    state.PauseTiming();
    if (!first) state.SkipWithError(first.error().c_str());
    // Removed on failure too, so no iteration's folder stays behind.
    remove_all_quietly(data);
    state.ResumeTiming();
  }
}

// The whole first run: the initialiser on a fresh folder, its own server for the setup
// statements, that server's shutdown and the move into place.
void BM_CompleteFirstRun(benchmark::State& state) {
  const fs::path inst = mariadb_dir();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path data = fresh_folder("vantiro-bench-data");
    state.ResumeTiming();
    auto first = create_database_if_first_run(data, inst, Secrets{});
    state.PauseTiming();
    if (!first) state.SkipWithError(first.error().c_str());
    remove_all_quietly(data);
    state.ResumeTiming();
  }
}

// Baseline for BM_FirstRunCreation: mariadb-install-db itself on an empty "database" subfolder,
// with both output streams going to install.log. It is timed from spawn to exit; the folder,
// subfolder and log are made untimed.
void BM_InstallDbDirect(benchmark::State& state) {
  const fs::path inst = mariadb_dir();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path data = fresh_folder("vantiro-bench-data");
    fs::create_directories(data / "database");
    auto log = open_file(data / "install.log", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    state.ResumeTiming();
    auto run = spawn(Command{
        .program = mariadb_tool_path(inst, "mariadb-install-db"),
        .args = {"--no-defaults", "--basedir=" + inst.string(),
                 "--datadir=" + (data / "database").string(),
                 "--auth-root-authentication-method=normal", "--skip-test-db"},
        .out = Stdio::from_fd(log->get()),
        .err = Stdio::from_fd(log->get())});
    // A failed spawn turns its error into the status, so the one check below covers both a failed
    // spawn and an unsuccessful exit.
    auto status = run ? run->wait() : Result<ExitStatus>(fail(run.error()));
    state.PauseTiming();
    if (!status || !status->success()) state.SkipWithError("mariadb-install-db failed");
    remove_all_quietly(data);
    state.ResumeTiming();
  }
}

// One installed data folder for the warm starts.
struct Installed {
  fs::path data;
  // Installs once into a new folder through the complete first run; its result is dropped here.
  Installed() {
    data = fresh_folder("vantiro-bench-warm");
    (void)create_database_if_first_run(data, mariadb_dir(), Secrets{});
  }
  ~Installed() { remove_all_quietly(data); }
};

// The function-local static installs on the first call, which each warm benchmark makes before its
// timed loop, so both share one data folder.
Installed& installed() {
  static Installed i;
  return i;
}

// Unlike BM_MariadbdDirect, the port pick and config write are inside the timing along with
// start_database_server; only the stop is excluded.
void BM_WarmStart(benchmark::State& state) {
  const fs::path inst = mariadb_dir();
  const fs::path data = installed().data;
  for (auto _ : state) {
    auto port = pick_free_port();
    (void)write_database_config(data, inst, *port);
    auto server = start_database_server(inst, database_config_path(data), *port);
    state.PauseTiming();
    if (!server) {
      state.SkipWithError(server.error().c_str());
    } else {
      // Stopped outside the timing, so the next iteration starts the shared folder's server
      // afresh.
      stop_database(inst, *port, "", *server);
    }
    state.ResumeTiming();
  }
}

// Baseline for BM_WarmStart: mariadbd spawned on the same config file, counted as started once its
// port accepts connections. The port pick and config write are untimed here.
void BM_MariadbdDirect(benchmark::State& state) {
  const fs::path inst = mariadb_dir();
  const fs::path data = installed().data;
  for (auto _ : state) {
    state.PauseTiming();
    auto port = pick_free_port();
    (void)write_database_config(data, inst, *port);
    state.ResumeTiming();
    auto server = spawn(Command{.program = mariadb_tool_path(inst, "mariadbd"),
                                .args = {"--defaults-file=" + database_config_path(data).string()},
                                .out = Stdio::discard(),
                                .err = Stdio::discard()});
    // Polls every 5 ms: the tool's own start time, without our 200 ms pause.
    while (server && !port_open(*port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.PauseTiming();
    if (server) stop_database(inst, *port, "", *server);
    state.ResumeTiming();
  }
}

// Each runs exactly five iterations on wall-clock time, since most of the work happens in child
// processes.
BENCHMARK(BM_FirstRunCreation)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CompleteFirstRun)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_InstallDbDirect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MariadbdDirect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Refuses to start without the installation folder or as uid 0, answering 2 before any argument
  // parsing.
  if (mariadb_dir().empty() || ::geteuid() == 0) {
    std::fprintf(stderr, "run through bench/database.sh (needs VANTIRO_MARIADB_DIR, not root)\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
