// The built application in local mode, under the X display: a resource folder with Debian's
// MariaDB and the stand-in engine, a private home per launch. mariadbd refuses root: ctest
// runs this binary through scripts/as-test-user.sh. Servers and engines that a killed
// launch leaves behind are re-parented to this test (a subreaper), which reaps them.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "tally/connector.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;

// The resource folder shared by the tests of this process.
fs::path resources() {
  static TempDir dir;
  static bool made = make_local_resources(dir.path(), VANTIRO_STANDIN_ENGINE);
  EXPECT_TRUE(made);
  return dir.path();
}

fs::path local_dir(const Sandbox& s) { return s.data_home() / "com.norvale.vantiro" / "local"; }

std::vector<pid_t> numbers_after(const std::string& text, const std::string& pattern) {
  std::vector<pid_t> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// True once the process has ended; reaps it when it is ours (re-parented orphans are).
// Every process of these tests runs with the sandbox's folders in its environment, which
// tells it from another program given the same pid later.
bool ended(pid_t pid, const Sandbox& sandbox) {
  if (pid <= 0) return false;
  int st = 0;
  if (::waitpid(pid, &st, WNOHANG) == pid) return true;
  return !is_test_process(pid, sandbox.root().string());
}

// Closes window "main" as the user would, which ends the application.
void quit(Process& app) {
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until([&] { return !(ids = windows_of(app.pid())).empty(); }, 20s));
  ASSERT_TRUE(close_window(ids[0]));
}

// The children of a process with this command name.
std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_text(entry.path() / "stat");
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string c = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && c == comm) out.push_back(std::stoi(name));
  }
  return out;
}

class LocalApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(::geteuid(), 0u) << "mariadbd refuses root; run through scripts/as-test-user.sh";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "app output:\n" << read_text(sandbox_.root() / "app-output.log")
                << "\nengine.log:\n" << read_text(local_dir(sandbox_) / "engine.log") << "\n";
    }
    // Nothing of a failed test may outlive it: the connectors it saw (they outlive an
    // application that was killed) and the database servers.
    for (pid_t pid : connectors_) kill_test_process(pid, sandbox_.root().string());
    for (pid_t pid : numbers_after(read_text(local_dir(sandbox_) / "database.log"), "as process (\\d+)")) {
      kill_test_process(pid, sandbox_.root().string());
    }
  }
  Process launch(std::map<std::string, std::string> env = {}) {
    env["VANTIRO_RESOURCE_DIR"] = resources().string();
    return launch_app(sandbox_, env);
  }
  std::string local(const char* name) { return read_text(local_dir(sandbox_) / name); }
  // The address the engine's page reported from inside window "main".
  bool page_reported(size_t lines) {
    const std::string text = local("standin-locations.txt");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
  }

  Sandbox sandbox_;
  std::vector<pid_t> connectors_;
};

TEST_F(LocalApp, MainGoesToTheEngineAndQuittingStopsBothChildren) {
  Process app = launch();
  ASSERT_TRUE(wait_until([&] { return page_reported(1); }, 120s));
  const std::string env = local("standin-env.txt");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(env, m, std::regex("\nPORT=(\\d+)\n")));
  EXPECT_EQ(local("standin-locations.txt"), "http://127.0.0.1:" + m[1].str() + "/\n");
  // The engine's page on 127.0.0.1 may call the page commands; no mode was chosen yet.
  EXPECT_TRUE(wait_until([&] { return !local("standin-desktop-mode.txt").empty(); }, 30s));
  EXPECT_EQ(local("standin-desktop-mode.txt"), "{\"mode\":null,\"localAvailable\":true}\n");
  // One page came before the engine's in window "main": the start page.
  EXPECT_TRUE(wait_until([&] { return local("standin-history.txt") == "2\n"; }, 10s)) << local("standin-history.txt");
  // What the setup step hands the engine.
  // The built-in cloud address of this build, every trailing "/" removed.
  std::string cloud = VANTIRO_BUILT_IN_CLOUD_URL;
  while (!cloud.empty() && cloud.back() == '/') cloud.pop_back();
  EXPECT_NE(env.find("\nVANTIRO_CLOUD_URL=" + cloud + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nVANTIRO_MODE_FILE=" + (sandbox_.data_home() / "com.norvale.vantiro" / "mode").string() + "\n"),
            std::string::npos);
  EXPECT_NE(env.find("\nVANTIRO_PARENT_PID=" + std::to_string(app.pid()) + "\n"), std::string::npos);

  const auto engines = children_named(app.pid(), "vantiro-engine");
  const auto servers = children_named(app.pid(), "mariadbd");
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_EQ(servers.size(), 1u);
  quit(app);
  auto status = app.wait_for_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(ended(engines[0], sandbox_));
  EXPECT_TRUE(ended(servers[0], sandbox_));
  EXPECT_NE(local("database.log").find("Shutdown complete"), std::string::npos);
}

// The number of times the text occurs in the file.
size_t occurrences(const fs::path& file, const std::string& text) {
  const std::string all = read_text(file);
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

// A saved sync whose server is a loopback address: in a local run its connector starts once
// the engine is up, and each run is recorded in `record`.
void save_sync(const Sandbox& s, const std::string& server) {
  const fs::path app_data = s.data_home() / "com.norvale.vantiro";
  fs::create_directories(app_data);
  std::ofstream(app_data / "tally-sync.json", std::ios::binary)
      << R"({"token":")" << tally::sync_key_prefix() << R"(SignalShop","server":")" << server << R"(","port":9000})";
}

TEST_F(LocalApp, ATerminateInterruptOrHangupSignalQuitsThroughTheExitSteps) {
  // What a logout, a shutdown, `kill` or Control+C in a terminal sends: each asks the
  // application to quit as the menu's Quit does, so the connector, the engine and the
  // database server are stopped before it ends. The launches share one local data folder.
  const fs::path record = sandbox_.root() / "connector-runs.jsonl";
  save_sync(sandbox_, "http://localhost:3000/");
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(std::string("signal ") + std::to_string(signal));
    const size_t runs = json_lines(record).size();
    const std::string shown = local("standin-locations.txt");
    const size_t pages = static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n'));
    Process app = launch({{"VANTIRO_STANDIN_SYNC_RECORD", record.string()}});
    ASSERT_TRUE(wait_until([&] { return page_reported(pages + 1) && json_lines(record).size() > runs; }, 120s));
    const pid_t connector = json_lines(record).back()["pid"].get<pid_t>();
    connectors_.push_back(connector);
    // The connector is the engine program too.
    auto engines = children_named(app.pid(), "vantiro-engine");
    std::erase(engines, connector);
    const auto servers = children_named(app.pid(), "mariadbd");
    ASSERT_EQ(engines.size(), 1u);
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_FALSE(ended(connector, sandbox_));
    // The server's own last line of a clean shutdown (InnoDB's "Shutdown completed; ..." is
    // another line); a first run has shut down its setup server before.
    const size_t shutdowns = occurrences(local_dir(sandbox_) / "database.log", "Shutdown complete\n");

    ASSERT_EQ(::kill(app.pid(), signal), 0);
    auto status = app.wait_for_exit(60s);
    ASSERT_TRUE(status) << "the application did not end";
    EXPECT_EQ(*status, 0);
    // Nothing of ours runs on: the connector was asked to stop, the engine stopped and the
    // database server shut down cleanly.
    EXPECT_TRUE(ended(engines[0], sandbox_));
    EXPECT_TRUE(ended(servers[0], sandbox_));
    EXPECT_TRUE(wait_until([&] { return ended(connector, sandbox_); }, 10s));
    EXPECT_EQ(occurrences(local_dir(sandbox_) / "database.log", "Shutdown complete\n"), shutdowns + 1);
    // The sync was stopped, not forgotten: the next launch resumes it.
    EXPECT_TRUE(fs::exists(sandbox_.data_home() / "com.norvale.vantiro" / "tally-sync.json"));
  }
}

TEST_F(LocalApp, ASecondSignalDuringTheExitStepsEndsTheApplicationAtOnce) {
  // A cloud run whose sync connector ignores the terminate signal: the exit steps wait for it
  // until its reaper kills it, 5 s after it was asked to stop.
  const fs::path record = sandbox_.root() / "connector-runs.jsonl";
  const fs::path stubborn = sandbox_.root() / "ignoring-term";
  save_sync(sandbox_, "https://127.0.0.1:9/");
  Process app = launch({{"VANTIRO_LOCAL", "0"},
                        {"VANTIRO_STANDIN_SYNC_RECORD", record.string()},
                        {"VANTIRO_STANDIN_SYNC_STEPS", "ignore-term,touch=" + stubborn.string() + ",hang"}});
  ASSERT_TRUE(wait_until([&] { return fs::exists(stubborn) && !json_lines(record).empty(); }, 60s))
      << read_text(sandbox_.output_log());
  const pid_t connector = json_lines(record).back()["pid"].get<pid_t>();
  connectors_.push_back(connector);

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  // The first signal starts the exit steps, which wait for the stubborn connector.
  EXPECT_FALSE(app.wait_for_exit(1s).has_value()) << "the first signal ended the application at once";
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  auto status = app.wait_for_exit(60s);
  ASSERT_TRUE(status);
  // Ended by the second signal itself, not by the exit steps running to their end.
  EXPECT_EQ(*status, -SIGTERM);
}

TEST_F(LocalApp, LocalZeroIsACloudRunWithNoChildren) {
  PageServer server;
  server.page("/", {200, "<!doctype html><title>Hosted</title><script>fetch('/seen',{method:'POST'})</script>"});
  Process app = launch({{"VANTIRO_LOCAL", "0"}, {"VANTIRO_URL", server.url("/")}});
  ASSERT_TRUE(server.wait_for("/seen", 1, 60s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(children_named(app.pid(), "mariadbd").empty());
  EXPECT_TRUE(children_named(app.pid(), "vantiro-engine").empty());
  EXPECT_FALSE(fs::exists(local_dir(sandbox_)));
}

TEST_F(LocalApp, AServerLeftByAKilledLaunchIsShutDownByTheNext) {
  pid_t old_server = 0, old_engine = 0;
  size_t servers_before = 0;
  {
    // The engine takes its time, so the launch is killed during its start.
    Process app = launch({{"VANTIRO_STANDIN_DELAY_MS", "120000"}});
    ASSERT_TRUE(wait_until([&] { return local("engine.log").find("run 0 pid") != std::string::npos; }, 120s));
    auto servers = numbers_after(local("database.log"), "as process (\\d+)");
    auto engines = numbers_after(local("engine.log"), "run 0 pid (\\d+)");
    // The first run's own server came and went before the one that runs now.
    ASSERT_EQ(servers.size(), 2u);
    ASSERT_EQ(engines.size(), 1u);
    servers_before = servers.size();
    old_server = servers.back();
    old_engine = engines[0];
    app.kill();
  }
  // The server runs on without its application; the engine notices and ends by itself.
  EXPECT_FALSE(ended(old_server, sandbox_));
  EXPECT_TRUE(wait_until([&] { return ended(old_engine, sandbox_); }, 10s));
  // Reap the old server as soon as it ends, so that the next launch sees it gone.
  std::thread reaper([old_server] { ::waitpid(old_server, nullptr, 0); });

  Process app = launch();
  ASSERT_TRUE(wait_until([&] { return page_reported(1); }, 120s));
  reaper.join();
  const std::string log = local("database.log");
  auto servers = numbers_after(log, "as process (\\d+)");
  ASSERT_EQ(servers.size(), servers_before + 1);
  // The old server shut down normally before the new one started.
  const size_t shutdown = log.find("Shutdown complete", log.find("as process " + std::to_string(old_server)));
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_LT(shutdown, log.find("as process " + std::to_string(servers.back())));
  quit(app);
  EXPECT_TRUE(app.wait_for_exit(60s).has_value());
}

// A first run cut short by a kill at one of its steps. Each case puts a wrapper in place of
// one of the installation's tools: on its first call it marks the step (its pid in the file
// "mark") and does that step's part; every later call is the real tool.
struct CutShort {
  const char* name;
  const char* tool;  // under bin/ of the installation
  const char* first_call;  // the wrapper's first call, in bash; MARK names the mark file
};

void PrintTo(const CutShort& c, std::ostream* os) { *os << c.name; }

class FirstRunCutShort : public LocalApp, public ::testing::WithParamInterface<CutShort> {};

TEST_P(FirstRunCutShort, TheNextStartCompletesTheFirstRunAndLeavesNoServer) {
  const CutShort& c = GetParam();
  TempDir res;
  ASSERT_TRUE(make_local_resources(res.path(), VANTIRO_STANDIN_ENGINE));
  const fs::path rt = res.path() / "local-runtime";
  const fs::path tool = rt / "mariadb" / "bin" / c.tool;
  const fs::path real = fs::read_symlink(tool);
  const fs::path mark = sandbox_.root() / "mark";
  fs::remove(tool);
  {
    std::ofstream script(tool);
    script << "#!/bin/bash\nMARK='" << mark.string() << "'\nREAL='" << real.string() << "'\n"
           << "if [ ! -e \"$MARK\" ]; then\n" << c.first_call << "\nfi\nexec \"$REAL\" \"$@\"\n";
  }
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  auto launch_here = [&] {
    return launch_app(sandbox_, {{"VANTIRO_RESOURCE_DIR", res.path().string()}});
  };

  pid_t wrapper = 0;
  {
    Process app = launch_here();
    ASSERT_TRUE(wait_until([&] { return !read_text(mark).empty(); }, 120s)) << read_text(sandbox_.root() / "app-output.log");
    wrapper = std::stoi(read_text(mark));
    app.kill();
  }
  // Whatever the wrapper goes on doing without the application: the initialiser finishes by
  // itself (as a real one does), a stalled client is ended here.
  if (fs::exists(sandbox_.root() / "finishes")) {
    EXPECT_TRUE(wait_until([&] { return ended(wrapper, sandbox_); }, 120s));
  } else {
    ::kill(wrapper, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return ended(wrapper, sandbox_); }, 10s));
  }

  Process app = launch_here();
  ASSERT_TRUE(wait_until([&] { return page_reported(1); }, 180s))
      << read_text(sandbox_.root() / "app-output.log") << "\ninstall.log:\n" << local("install.log");
  EXPECT_TRUE(fs::exists(local_dir(sandbox_) / "database" / "mysql"));
  // Of every server these launches started, only the running application's own is alive.
  const auto running = children_named(app.pid(), "mariadbd");
  ASSERT_EQ(running.size(), 1u);
  for (pid_t pid : numbers_after(local("database.log"), "as process (\\d+)")) {
    if (pid != running[0]) {
      EXPECT_TRUE(wait_until([&] { return ended(pid, sandbox_); }, 30s)) << "server " << pid << " runs on";
    }
  }
  quit(app);
  EXPECT_TRUE(app.wait_for_exit(60s).has_value());
  EXPECT_TRUE(ended(running[0], sandbox_));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FirstRunCutShort,
    ::testing::Values(
        // Killed while the initialiser runs; the initialiser then finishes on its own.
        CutShort{"DuringTheInitialiser", "mariadb-install-db",
                 "  touch \"$(dirname \"$MARK\")/finishes\"; echo $$ > \"$MARK\"; sleep 1; \"$REAL\" \"$@\"; exit $?"},
        // Killed once the server answers, before any account is set up.
        CutShort{"AfterTheServerAnswers", "mariadb", "  echo $$ > \"$MARK\"; exec sleep 600"},
        // Killed during the setup statements: root has its password, the engine no account.
        CutShort{"DuringTheSetupStatements", "mariadb",
                 "  head -n 1 | \"$REAL\" \"$@\"; echo $$ > \"$MARK\"; exec sleep 600"}));

}  // namespace
}  // namespace vantiro::testing
