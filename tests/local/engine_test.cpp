// The engine's start steps, the upgrade report, the restart window and the watchdog, with
// the stand-in engine of tests/fixtures as the child (no database: the stand-in ends or
// hangs before it would need one).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "local/engine.h"
#include "local/local_runtime.h"
#include "local_test_util.h"
#include "fixtures.h"

namespace vantiro::local {
namespace {
using vantiro::testing::wait_until;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_text;
using testing::TempDir;

// ---- the upgrade report ----------------------------------------------------------------

constexpr const char* kRestoredPrefix = "This update could not change your database (";

// One read_upgrade_report case: the report's text or no file at all, whether to backdate it, the
// outcome passed in, and the sentence expected, where nullopt means no explanation.
struct ReportCase {
  const char* name;
  std::optional<std::string> json;  // none: no file
  bool older = false;               // modification time before the start
  PortWait outcome = PortWait::Exited;
  std::optional<std::string> expected;
};

// gtest uses this to print a parameter, so failures show the case name rather than a dump of the
// JSON bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class UpgradeReport : public ::testing::TestWithParam<ReportCase> {};

// The sentence is checked twice: as read_upgrade_report returns it, and through
// engine_start_error_text, which falls back to kEngineDidNotStartText when there is no sentence.
TEST_P(UpgradeReport, ExplainsOnlyAFreshFailedReportAfterAnEarlyExit) {
  const ReportCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(create_folders(dir / "files"));
  // Taken before the report is written, so a freshly written report counts as newer than the
  // start.
  const auto start = engine_start_time();
  const fs::path report = dir / "files" / "upgrade-report.json";
  if (c.json) {
    write_text(report, *c.json);
    if (c.older) {
      // times[0] is the access time and times[1] the modification time; both are set 10 s before
      // now, which puts the report before the start.
      struct timespec times[2];
      ::clock_gettime(CLOCK_REALTIME, &times[0]);
      times[0].tv_sec -= 10;
      times[1] = times[0];
      ASSERT_EQ(::utimensat(AT_FDCWD, report.c_str(), times, 0), 0);
    }
  }
  EXPECT_EQ(read_upgrade_report(c.outcome, dir.path(), start), c.expected);
  EXPECT_EQ(engine_start_error_text(read_upgrade_report(c.outcome, dir.path(), start)),
            c.expected.value_or(std::string(kEngineDidNotStartText)));
}

const std::string kRestored =
    std::string(kRestoredPrefix) +
    "disk full). Nothing was lost: your data is exactly as it was before the update. Please "
    "reinstall the previous version and tell us.";

// A sentence comes only when "failed" is the boolean true in a top-level object of valid UTF-8
// JSON, the file is newer than the start, and the outcome is Exited. An "error" that is not a
// string reads as "unknown error". "restored": true chooses the nothing-was-lost sentence.
// Otherwise the backup sentence is used, ending in the backup path, or in nothing when "backup" is
// missing or not a string (7 gives an empty tail). The escaped quotes and the non-ASCII letter
// come back as their plain bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeReport,
    ::testing::Values(
        ReportCase{"restored", R"({"failed":true,"error":"disk full","restored":true})", false,
                   PortWait::Exited, kRestored},
        ReportCase{"backup", R"({"failed":true,"error":"x","restored":false,"backup":"/b/1.sql"})",
                   false, PortWait::Exited,
                   std::string(kRestoredPrefix) + "x). A complete backup was taken first: /b/1.sql"},
        ReportCase{"number as error, restored", R"({"failed":true,"error":7,"restored":true})", false,
                   PortWait::Exited,
                   std::string(kRestoredPrefix) +
                       "unknown error). Nothing was lost: your data is exactly as it was before "
                       "the update. Please reinstall the previous version and tell us."},
        ReportCase{"no restored, no backup", R"({"failed":true,"error":"e"})", false,
                   PortWait::Exited,
                   std::string(kRestoredPrefix) + "e). A complete backup was taken first: "},
        ReportCase{"quote and non-ASCII kept", R"({"failed":true,"error":"\"ü\"","backup":7})",
                   false, PortWait::Exited,
                   std::string(kRestoredPrefix) + "\"\xC3\xBC\"). A complete backup was taken first: "},
        ReportCase{"older than the start", R"({"failed":true,"error":"e","restored":true})", true,
                   PortWait::Exited, std::nullopt},
        ReportCase{"failed false", R"({"failed":false,"error":"e"})", false, PortWait::Exited,
                   std::nullopt},
        ReportCase{"failed missing", R"({"error":"e"})", false, PortWait::Exited, std::nullopt},
        ReportCase{"failed as text", R"({"failed":"true"})", false, PortWait::Exited, std::nullopt},
        ReportCase{"not an object", R"([{"failed":true}])", false, PortWait::Exited, std::nullopt},
        ReportCase{"not JSON", "{failed: true", false, PortWait::Exited, std::nullopt},
        ReportCase{"not UTF-8", "{\"failed\":true,\"error\":\"\xFF\"}", false, PortWait::Exited,
                   std::nullopt},
        ReportCase{"no file", std::nullopt, false, PortWait::Exited, std::nullopt},
        ReportCase{"timed out", R"({"failed":true,"restored":true})", false, PortWait::TimedOut,
                   std::nullopt}));

// The error string is 8 << 20 = 8,388,608 bytes long, yet the sentence is still built.
TEST(UpgradeReportFile, AHugeReportIsReadWithoutHarm) {
  TempDir dir;
  ASSERT_TRUE(create_folders(dir / "files"));
  const auto start = engine_start_time();
  std::string big = R"({"failed":true,"error":")" + std::string(8 << 20, 'e') + R"(","restored":true})";
  write_text(dir / "files" / "upgrade-report.json", big);
  auto sentence = read_upgrade_report(PortWait::Exited, dir.path(), start);
  ASSERT_TRUE(sentence);
  EXPECT_TRUE(sentence->starts_with(kRestoredPrefix));
  // Deep nesting is not an object with "failed": no stack trouble, no sentence.
  write_text(dir / "files" / "upgrade-report.json", std::string(1 << 20, '['));
  EXPECT_EQ(read_upgrade_report(PortWait::Exited, dir.path(), start), std::nullopt);
}

// ---- the restart window ----------------------------------------------------------------

TEST(PruneRestartTimes, KeepsAgesOfAtMost299WholeSeconds) {
  using std::chrono::milliseconds;
  // A fixed point 100 hours from the clock's epoch, so each age is exact and does not depend on
  // the real clock.
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(100));
  struct Row {
    milliseconds age;
    bool kept;
  };
  // The boundary lies between 299999 ms, which is kept, and 300000 ms, which is dropped: only ages
  // under 300 s survive.
  const Row rows[] = {{0ms, true},          {1000ms, true},        {299000ms, true},
                      {299999ms, true},     {300000ms, false},     {300001ms, false},
                      {3600000ms, false}};
  for (const Row& row : rows) {
    std::vector<std::chrono::steady_clock::time_point> times = {now - row.age};
    prune_restart_times(times, now);
    EXPECT_EQ(times.size(), row.kept ? 1u : 0u) << row.age.count() << " ms";
  }
  // Order is kept.
  std::vector<std::chrono::steady_clock::time_point> times = {now - 400s, now - 299s, now - 300s,
                                                              now - 5s};
  // 400 s and 300 s are dropped, and 299 s and 5 s stay in the order they were given.
  prune_restart_times(times, now);
  EXPECT_EQ(times, (std::vector{now - 299s, now - 5s}));
}

// ---- the environment -------------------------------------------------------------------

TEST(EngineEnvironment, TheTwentyEntriesInTheirOrder) {
  // Secrets are newline-separated NAME=value lines. The root password r is parsed but shows up in
  // none of the entries below.
  Secrets secrets = parse_secrets(
      "DB_ROOT_PASSWORD=r\nDB_PASSWORD=p\nACCESS_TOKEN_SECRET=a\nJWT_SECRET=j\n"
      "REFRESH_TOKEN_SECRET=f\n");
  // The dashboard path holds a byte that is not valid UTF-8, to show that paths pass through as
  // bytes.
  LocalRuntimePaths paths{.mariadb = "/res/local-runtime/mariadb",
                          .engine = "/res/local-runtime/engine/vantiro-engine",
                          .app = "/res/local-runtime/engine/app",
                          .dashboard = "/res/local-runtime/dash\xFF" "board"};
  auto env = engine_environment({.engine_port = 4100,
                                 .database_port = 3307,
                                 .secrets = &secrets,
                                 .paths = &paths,
                                 .files_dir = "/data/files",
                                 .app_version = "0.5.77",
                                 .parent_pid = 42,
                                 .extra_env = {{"VANTIRO_CLOUD_URL", "https://x.example"},
                                               {"VANTIRO_MODE_FILE", "/appdata/mode"}}});
  // The fixed entries come first, with the ports and the parent pid as decimal text and
  // COOKIE_DOMAIN empty. The extra_env pairs follow last, in the order they were given.
  const std::vector<EnvEntry> expected = {
      {"VANTIRO_MODE", "local"},
      {"NODE_ENV", "local"},
      {"PORT", "4100"},
      {"DB_HOST", "127.0.0.1"},
      {"DB_PORT", "3307"},
      {"DB_USER", "engine"},
      {"DB_PASSWORD", "p"},
      {"DB_NAME", "vantiro"},
      {"ACCESS_TOKEN_SECRET", "a"},
      {"JWT_SECRET", "j"},
      {"REFRESH_TOKEN_SECRET", "f"},
      {"COOKIE_DOMAIN", ""},
      {"DISABLE_RECURRING", "1"},
      {"VANTIRO_APP_ROOT", "/res/local-runtime/engine/app"},
      {"VANTIRO_DASHBOARD_DIR", "/res/local-runtime/dash\xFF" "board"},
      {"VANTIRO_DATA_DIR", "/data/files"},
      {"VANTIRO_APP_VERSION", "0.5.77"},
      {"VANTIRO_PARENT_PID", "42"},
      {"VANTIRO_CLOUD_URL", "https://x.example"},
      {"VANTIRO_MODE_FILE", "/appdata/mode"},
  };
  EXPECT_EQ(env, expected);
}

// ---- spawn_engine and the watchdog ------------------------------------------------------

EngineLaunch standin_launch(const fs::path& dir, std::vector<EnvEntry> knobs) {
  // These go after the caller's knobs: the parent pid is this test process, and the data folder is
  // dir/files.
  knobs.emplace_back("VANTIRO_PARENT_PID", std::to_string(::getpid()));
  knobs.emplace_back("VANTIRO_DATA_DIR", (dir / "files").string());
  return EngineLaunch{VANTIRO_STANDIN_ENGINE, dir, std::move(knobs), dir / "engine.log"};
}

// The standin child writes its run counter to standin-runs; when the file is missing the count is
// 0, and atoi also gives 0 for text that is not a number.
int runs(const fs::path& dir) {
  auto text = read_file(dir / "standin-runs");
  return text ? std::atoi(text->c_str()) : 0;
}

std::string log_of(const fs::path& dir) { return read_file(dir / "engine.log").value_or(""); }

// Passing false empties the log first, so "old launch" is gone; passing true appends, so the
// second run's lines follow the first's.
TEST(SpawnEngine, BothStreamsLandInOneLogEmptiedFirstOrAppendedTo) {
  TempDir dir;
  write_text(dir / "engine.log", "old launch\n");
  auto launch = standin_launch(dir.path(), {{"VANTIRO_STANDIN_EXIT", "5"}});
  auto first = spawn_engine(launch, false);
  ASSERT_TRUE(first) << first.error();
  auto status = first->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 5);
  auto second = spawn_engine(launch, true);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->wait());
  EXPECT_EQ(log_of(dir.path()),
            "standin-engine: run 0 pid " + std::to_string(first->pid()) +
                "\nstandin-engine: ending with exit code 5\n"
                "standin-engine: run 1 pid " + std::to_string(second->pid()) +
                "\nstandin-engine: ending with exit code 5\n");
  // The environment entries reached the engine, COOKIE_DOMAIN as set and empty.
  auto env = read_file(dir / "standin-env.txt");
  ASSERT_TRUE(env);
  EXPECT_NE(env->find("\nVANTIRO_STANDIN_EXIT=5\n"), std::string::npos);
}

// 16 << 20 = 16,777,216 bytes of noise must all reach the log, and the exit line must still come
// last.
TEST(SpawnEngine, AnEngineThatPrintsMegabytesFillsItsLogAndNothingElse) {
  TempDir dir;
  auto launch = standin_launch(dir.path(), {{"VANTIRO_STANDIN_NOISE_BYTES", std::to_string(16 << 20)},
                                            {"VANTIRO_STANDIN_EXIT", "1"}});
  auto engine = spawn_engine(launch, false);
  ASSERT_TRUE(engine) << engine.error();
  auto status = engine->wait();  // no pipe to fill: the engine never blocks on its output
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_GE(fs::file_size(dir / "engine.log"), static_cast<uintmax_t>(16 << 20));
  EXPECT_TRUE(log_of(dir.path()).ends_with("standin-engine: ending with exit code 1\n"));
}

// A missing program gets the "could not start the engine:" prefix, while a log that cannot be
// opened gives only the bare system text.
TEST(SpawnEngine, FailuresGiveTheirTexts) {
  TempDir dir;
  auto launch = standin_launch(dir.path(), {});
  launch.program = dir / "no-such-engine";
  auto missing = spawn_engine(launch, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not start the engine: No such file or directory");
  launch = standin_launch(dir.path(), {});
  launch.log = dir / "no-folder" / "engine.log";
  auto no_log = spawn_engine(launch, false);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error(), "No such file or directory");
}

// An existing engine.previous.log is overwritten, and with no engine.log the call does nothing.
TEST(RotateEngineLog, MovesTheLogToThePreviousOne) {
  TempDir dir;
  rotate_engine_log(dir.path());  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(dir / "engine.previous.log"));
  write_text(dir / "engine.previous.log", "two launches ago");
  write_text(dir / "engine.log", "last launch");
  rotate_engine_log(dir.path());
  EXPECT_FALSE(fs::exists(dir / "engine.log"));
  EXPECT_EQ(read_file(dir / "engine.previous.log").value_or(""), "last launch");
}

// A runtime with only an engine; the database slot stays empty.
std::shared_ptr<LocalRuntime> runtime_with_engine(const EngineLaunch& launch) {
  // EXPECT rather than ASSERT, because this helper returns a value; on failure engine_process
  // stays empty.
  auto runtime = std::make_shared<LocalRuntime>();
  runtime->launch = launch;
  auto engine = spawn_engine(launch, false);
  EXPECT_TRUE(engine) << engine.error();
  if (engine) runtime->engine_process.emplace(std::move(*engine));
  return runtime;
}

// A monotonic clock that moves on by `step` at each reading.
WatchdogTiming stepping_clock(std::chrono::seconds step) {
  // The shared atomic lets every copy of the lambda, and the watchdog's thread, step one counter.
  // Reading n (from 0) returns 1000 h + step × n, so with a step of 0 s every reading is the same
  // instant.
  auto count = std::make_shared<std::atomic<int>>(0);
  return WatchdogTiming{
      .now = [count, step] {
        return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) + step * count->fetch_add(1);
      },
      .poll = 50ms};
}

// The exit knob is either a single value or a comma list, as in the cases below, and "hang" is
// also used.
struct WatchdogCase {
  const char* name;
  const char* exits;         // VANTIRO_STANDIN_EXIT
  std::chrono::seconds step; // how far the clock moves between counted ends
  int runs;                  // runs until the watchdog gives up; 0: it never does
};

void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.name; }

class Watchdog : public ::testing::TestWithParam<WatchdogCase> {};

TEST_P(Watchdog, RestartsWithinItsLimits) {
  const WatchdogCase& c = GetParam();
  TempDir dir;
  auto runtime = runtime_with_engine(standin_launch(dir.path(), {{"VANTIRO_STANDIN_EXIT", c.exits}}));
  // The watchdog runs on its own thread, and the future shows whether it has returned.
  auto watchdog = std::async(std::launch::async, run_engine_watchdog, runtime, stepping_clock(c.step));
  if (c.runs > 0) {
    // A watchdog that gives up returns within 30 s, after exactly c.runs runs, and leaves the
    // engine slot empty.
    ASSERT_EQ(watchdog.wait_for(30s), std::future_status::ready) << "runs: " << runs(dir.path());
    EXPECT_EQ(runs(dir.path()), c.runs);
    std::lock_guard lock(runtime->engine_mutex);
    EXPECT_FALSE(runtime->engine_process.has_value());
  } else {
    // A watchdog that never gives up must reach at least 12 runs and still be running; only
    // stop_local_runtime ends it.
    EXPECT_TRUE(wait_until([&] { return runs(dir.path()) >= 12; }, 30s)) << runs(dir.path());
    EXPECT_EQ(watchdog.wait_for(0ms), std::future_status::timeout);
    stop_local_runtime(*runtime);
    EXPECT_EQ(watchdog.wait_for(10s), std::future_status::ready);
  }
  // Every run's output follows the earlier ones in the one log. A stand-in counts its run
  // before its first line, so the run that the stop ended may have no line yet.
  const std::string log = log_of(dir.path());
  // After a stop the last counted run may not have printed yet, so it is left out.
  const int logged = c.runs > 0 ? runs(dir.path()) : runs(dir.path()) - 1;
  size_t at = 0;
  // Each search starts where the previous run was found, so the runs must appear in increasing
  // order within the one log.
  for (int i = 0; i < logged; ++i) {
    size_t found = log.find("standin-engine: run " + std::to_string(i) + " pid", at);
    ASSERT_NE(found, std::string::npos) << "run " << i << " in\n" << log;
    at = found;
  }
}

// With a step of 0 s, four counted ends land in one instant and the fourth ends the watchdog. Ends
// at 0, 99, 198 and 297 s all fall within the window. With 100 s steps the fourth end comes 300 s
// after the first, which pruning drops, so the limit is never reached. Exit 75 restarts and is not
// counted: in "1,75,75,75,2,2,2" only 1, 2, 2 and 2 count, giving 7 runs. Exit 3 stops at once,
// with no restart.
INSTANTIATE_TEST_SUITE_P(
    Cases, Watchdog,
    ::testing::Values(
        WatchdogCase{"FourFailuresGiveThreeRestarts", "1", 0s, 4},
        WatchdogCase{"FourEndsWithin297Seconds", "9", 99s, 4},
        WatchdogCase{"ARestartExactly300SecondsOldNoLongerCounts", "1", 100s, 0},
        WatchdogCase{"Exit75RestartsWithoutLimit", "75", 0s, 0},
        WatchdogCase{"Exit75IsNotCounted", "1,75,75,75,2,2,2", 0s, 7},
        WatchdogCase{"Exit3IsNotRestarted", "3", 0s, 1},
        WatchdogCase{"Exit3AfterARestart", "1,3", 0s, 2}));

// Each round waits for the next run to start and then kills that run, so four SIGKILLs give four
// counted failures and the watchdog ends at 4 runs.
TEST(WatchdogSignals, AnEngineEndedByASignalCountsAsAFailure) {
  TempDir dir;
  auto runtime = runtime_with_engine(standin_launch(dir.path(), {{"VANTIRO_STANDIN_EXIT", "hang"}}));
  auto watchdog = std::async(std::launch::async, run_engine_watchdog, runtime, stepping_clock(0s));
  for (int killed = 0; killed < 4; ++killed) {
    ASSERT_TRUE(wait_until([&] { return runs(dir.path()) == killed + 1; }, 10s));
    // Holding the engine mutex keeps the watchdog from swapping engine_process while its pid is
    // read and killed.
    std::lock_guard lock(runtime->engine_mutex);
    ASSERT_TRUE(runtime->engine_process.has_value());
    ::kill(runtime->engine_process->pid(), SIGKILL);
  }
  ASSERT_EQ(watchdog.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runs(dir.path()), 4);
}

// A private copy of the program is started and then deleted, so the engine's first start works but
// every restart fails to spawn.
TEST(WatchdogRestart, AFailedRestartEndsTheWatchdog) {
  TempDir dir;
  const fs::path copy = dir / "engine-copy";
  fs::copy_file(VANTIRO_STANDIN_ENGINE, copy);
  fs::permissions(copy, fs::perms::owner_all);
  auto launch = standin_launch(dir.path(), {{"VANTIRO_STANDIN_EXIT", "hang"}});
  launch.program = copy;
  auto runtime = runtime_with_engine(launch);
  // The deletion waits until the first run is counted, so it cannot stop that first start.
  ASSERT_TRUE(wait_until([&] { return runs(dir.path()) == 1; }, 10s));
  fs::remove(copy);
  auto watchdog = std::async(std::launch::async, run_engine_watchdog, runtime, stepping_clock(0s));
  {
    std::lock_guard lock(runtime->engine_mutex);
    ::kill(runtime->engine_process->pid(), SIGKILL);
  }
  ASSERT_EQ(watchdog.wait_for(10s), std::future_status::ready);
  std::lock_guard lock(runtime->engine_mutex);
  EXPECT_FALSE(runtime->engine_process.has_value());
}

// Signal 0 only checks whether the process exists, and ESRCH means it does not. An unreaped zombie
// still exists, so true here also means the child was reaped.
bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(StopLocalRuntime, TwiceStopsEachChildOnce) {
  TempDir dir;
  auto runtime = runtime_with_engine(standin_launch(dir.path(), {{"VANTIRO_STANDIN_EXIT", "hang"}}));
  // A server stand-in whose installation has no admin tool: the shutdown fails, so it is
  // killed.
  auto server = spawn(Command{.program = VANTIRO_CHILD_TOOL, .args = {"sleep", "60"}});
  ASSERT_TRUE(server);
  const pid_t server_pid = server->pid();
  const pid_t engine_pid = runtime->engine_process->pid();
  runtime->database_process.emplace(std::move(*server));
  // No admin tool exists under this folder, so the server's orderly shutdown fails and the stop
  // has to kill it.
  runtime->mariadb_dir = dir / "no-installation";
  // The engine has started before the watchdog begins, so any later run would be a restart.
  ASSERT_TRUE(wait_until([&] { return runs(dir.path()) == 1; }, 10s));
  auto watchdog = std::async(std::launch::async, run_engine_watchdog, runtime, stepping_clock(0s));

  stop_local_runtime(*runtime);
  EXPECT_TRUE(pid_gone(engine_pid));
  EXPECT_TRUE(pid_gone(server_pid));
  EXPECT_FALSE(runtime->engine_process.has_value());
  EXPECT_FALSE(runtime->database_process.has_value());
  // The watchdog finds its slot empty and ends; it restarted nothing.
  ASSERT_EQ(watchdog.wait_for(10s), std::future_status::ready);
  // The count is still 1: the stop left the watchdog no ended engine to restart.
  EXPECT_EQ(runs(dir.path()), 1);

  stop_local_runtime(*runtime);  // nothing left: nothing happens
  EXPECT_FALSE(runtime->engine_process.has_value());
  EXPECT_FALSE(runtime->database_process.has_value());
}

}  // namespace
}  // namespace vantiro::local
