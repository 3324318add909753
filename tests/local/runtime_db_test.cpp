// The whole local start and stop, below the window: a real MariaDB server from Debian's
// packages and the stand-in engine, which logs in to it before it answers. mariadbd refuses
// to run as root: ctest runs this binary through scripts/as-test-user.sh.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "base/files.h"
#include "base/process.h"
#include "local/local_runtime.h"
#include "local/runtime_layout.h"
#include "local_test_util.h"

namespace vantiro::local {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using testing::TempDir;
using testing::make_local_resources;

struct Shared {
  std::unique_ptr<TempDir> tmp, resources;
  LocalRuntimePaths paths;
};
Shared* shared = nullptr;

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(::geteuid(), 0u) << "mariadbd refuses root; run through scripts/as-test-user.sh";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    shared = new Shared;
    // A private temporary folder: a starting server clears the temporary tables it finds.
    shared->tmp = std::make_unique<TempDir>("vantiro-tmp");
    ::setenv("TMPDIR", shared->tmp->path().c_str(), 1);
    shared->resources = std::make_unique<TempDir>("vantiro-res");
    ASSERT_TRUE(make_local_resources(shared->resources->path(), VANTIRO_STANDIN_ENGINE));
    auto found = find_local_runtime(shared->resources->path());
    ASSERT_TRUE(found);
    shared->paths = *found;
  }
  void TearDown() override {
    delete shared;
    shared = nullptr;
  }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The stand-in's environment knobs, set for one test (the engine inherits them).
class Knobs {
 public:
  explicit Knobs(std::vector<EnvEntry> knobs) : knobs_(std::move(knobs)) {
    for (auto& [k, v] : knobs_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Knobs() {
    for (auto& [k, v] : knobs_) ::unsetenv(k.c_str());
  }

 private:
  std::vector<EnvEntry> knobs_;
};

class LocalStart : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const char* f : {"engine.log", "database.log", "install.log"})
        std::cerr << f << ":\n" << read_file(data_ / f).value_or("(none)") << "\n";
    }
  }
  RuntimeStartInput input(unsigned wait = kEngineWaitSeconds) {
    return {.paths = shared->paths,
            .data_dir = data_.path(),
            .app_version = "0.5.77",
            .extra_env = {{"VANTIRO_CLOUD_URL", "https://app.vantiro.example"},
                          {"VANTIRO_MODE_FILE", "/nowhere/mode"}},
            .engine_wait_seconds = wait};
  }
  std::string log(const char* name) { return read_file(data_ / name).value_or(""); }
  // The pid of the server that the start ran last, from its log (the pid file goes with it;
  // a first run's own server comes before it).
  pid_t server_pid() {
    const std::string text = log("database.log");
    const std::regex re("as process (\\d+)");
    pid_t last = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      last = std::stoi((*it)[1]);
    return last;
  }

  TempDir data_{"vantiro-data"};
};

TEST_F(LocalStart, BringsUpTheServerAndTheEngineAndStopsBothCleanly) {
  write_text(data_ / "engine.log", "the launch before\n");
  auto runtime = bring_up_local_runtime(input());
  ASSERT_TRUE(runtime) << runtime.error();
  LocalRuntime& rt = **runtime;

  // The engine answers at base_url: it reported the port it was given.
  const std::string env = log("standin-env.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(env, m, std::regex("\nPORT=(\\d+)\n"))) << env;
  EXPECT_EQ(rt.base_url, "http://127.0.0.1:" + m[1].str() + "/");
  EXPECT_NE(env.find("\nCOOKIE_DOMAIN=\n"), std::string::npos);
  EXPECT_NE(env.find("\nDB_PORT=" + std::to_string(rt.database_port) + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nVANTIRO_MODE_FILE=/nowhere/mode\n"), std::string::npos);
  EXPECT_NE(env.find("\nVANTIRO_DATA_DIR=" + (data_ / "files").string() + "\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(data_ / "files"));
  // The old log moved aside; this launch's log starts with this engine.
  EXPECT_EQ(log("engine.previous.log"), "the launch before\n");
  EXPECT_TRUE(log("engine.log").starts_with("standin-engine: run 0")) << log("engine.log");
  EXPECT_EQ(rt.launch.log, data_ / "engine.log");
  EXPECT_EQ(rt.mariadb_dir, shared->paths.mariadb);

  // The engine logged in as "engine" and wrote to "vantiro" before it answered.
  auto rows = run_to_end(Command{
      .program = mariadb_tool_path(rt.mariadb_dir, "mariadb"),
      .args = {"--no-defaults", "--host=127.0.0.1", "--port=" + std::to_string(rt.database_port),
               "--user=root", "-N", "-B", "-e", "SELECT COUNT(*) FROM vantiro.standin_starts"},
      .env = {{"MYSQL_PWD", rt.root_password}}});
  ASSERT_TRUE(rows && rows->status.success()) << (rows ? rows->err : rows.error());
  EXPECT_EQ(rows->out, "1\n");

  const pid_t engine = rt.engine_process->pid();
  const pid_t server = rt.database_process->pid();
  EXPECT_EQ(server, server_pid());
  stop_local_runtime(rt);
  EXPECT_TRUE(pid_gone(engine));
  EXPECT_TRUE(pid_gone(server));
  // A normal shutdown through the admin tool, not a kill.
  EXPECT_NE(log("database.log").find("Shutdown complete"), std::string::npos) << log("database.log");
  stop_local_runtime(rt);  // the second call has nothing left to stop

  // The next launch: not a first run, the log rotates again, the engine starts afresh.
  auto again = bring_up_local_runtime(input());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(log("engine.previous.log").starts_with("standin-engine: run 0"));
  EXPECT_TRUE(log("engine.log").starts_with("standin-engine: run 1")) << log("engine.log");
  stop_local_runtime(**again);
}

struct FailureCase {
  const char* name;
  std::vector<EnvEntry> knobs;
  unsigned wait_seconds;
  std::string expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LocalStartFailure : public LocalStart, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LocalStartFailure, StopsEverythingItStartedAndSaysWhy) {
  const FailureCase& c = GetParam();
  Knobs knobs(c.knobs);
  auto runtime = bring_up_local_runtime(input(c.wait_seconds));
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), c.expected);
  // The server was shut down normally and the engine was reaped.
  const pid_t server = server_pid();
  ASSERT_GT(server, 0);
  EXPECT_TRUE(pid_gone(server));
  EXPECT_NE(log("database.log").find("Shutdown complete"), std::string::npos);
  std::smatch m;
  const std::string engine_log = log("engine.log");
  ASSERT_TRUE(std::regex_search(engine_log, m, std::regex("run 0 pid (\\d+)"))) << engine_log;
  EXPECT_TRUE(pid_gone(std::stoi(m[1])));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalStartFailure,
    ::testing::Values(
        FailureCase{"EngineEndsBeforeItAnswers", {{"VANTIRO_STANDIN_EXIT", "1"}}, kEngineWaitSeconds,
                    std::string(kEngineDidNotStartText)},
        FailureCase{"UpgradeReport",
                    {{"VANTIRO_STANDIN_EXIT", "1"},
                     {"VANTIRO_STANDIN_REPORT",
                      R"({"failed":true,"error":"column \"x\" exists","backup":"/b/2026.sql"})"}},
                    kEngineWaitSeconds,
                    "This update could not change your database (column \"x\" exists). A complete "
                    "backup was taken first: /b/2026.sql"},
        FailureCase{"EngineNeverAnswers", {{"VANTIRO_STANDIN_EXIT", "hang"}}, 2,
                    std::string(kEngineDidNotStartText)},
        FailureCase{"EngineTooSlow", {{"VANTIRO_STANDIN_DELAY_MS", "30000"}}, 2,
                    std::string(kEngineDidNotStartText)}));

TEST_F(LocalStart, AChangedEngineStartsNothing) {
  TempDir res("vantiro-res");
  ASSERT_TRUE(make_local_resources(res.path(), VANTIRO_STANDIN_ENGINE));
  const fs::path engine = res.path() / "local-runtime" / "engine" / "vantiro-engine";
  std::string bytes = read_file(engine).value();
  bytes[bytes.size() / 2] ^= 1;
  write_text(engine, bytes);
  RuntimeStartInput in = input();
  in.paths = *find_local_runtime(res.path());
  auto runtime = bring_up_local_runtime(in);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), kEngineChangedText);
  // The check comes first: no secrets, no database, no engine.
  EXPECT_FALSE(fs::exists(data_ / "secrets.env"));
  EXPECT_FALSE(fs::exists(data_ / "database"));
  EXPECT_FALSE(fs::exists(data_ / "engine.log"));
}

}  // namespace
}  // namespace vantiro::local
