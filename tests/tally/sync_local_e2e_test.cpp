// A saved sync to a loopback server in a local run (real MariaDB, the stand-in engine): it
// waits while the local runtime starts, then sends to the engine's address + "/api".
// mariadbd refuses root: ctest runs this binary through scripts/as-test-user.sh.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "tally/connector.h"

namespace vantiro::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path resources() {
  static TempDir dir;
  static bool made = make_local_resources(dir.path(), VANTIRO_STANDIN_ENGINE);
  EXPECT_TRUE(made);
  return dir.path();
}

TEST(SyncLocalRun, ALoopbackServerWaitsForTheLocalRuntimeThenGetsItsApiAddress) {
  ASSERT_NE(::geteuid(), 0u) << "mariadbd refuses root; run through scripts/as-test-user.sh";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Sandbox sandbox;
  const fs::path app_data = sandbox.data_home() / "com.norvale.vantiro";
  const fs::path local = app_data / "local";
  const fs::path record = sandbox.root() / "connector-runs.jsonl";
  fs::create_directories(app_data);
  const std::string key = std::string(tally::sync_key_prefix()) + "LocalShop";
  const std::string saved = R"({"token":")" + key + R"(","server":"http://localhost:3000/","port":9000})";
  std::ofstream(app_data / "tally-sync.json", std::ios::binary) << saved;

  // The engine takes a few seconds before it answers, so the sync has to wait for it.
  Process app = launch_app(sandbox, {{"VANTIRO_RESOURCE_DIR", resources().string()},
                                     {"VANTIRO_STANDIN_DELAY_MS", "5000"},
                                     {"VANTIRO_STANDIN_SYNC_RECORD", record.string()}});
  ASSERT_TRUE(wait_until([&] { return !json_lines(record).empty(); }, 180s))
      << read_text(sandbox.root() / "app-output.log") << read_text(local / "engine.log");
  std::smatch m;
  const std::string env = read_text(local / "standin-env.txt");
  ASSERT_TRUE(std::regex_search(env, m, std::regex("\nPORT=(\\d+)\n"))) << env;
  const json run = json_lines(record).at(0);
  EXPECT_EQ(run["args"], (json{"--sync", "--server", "http://127.0.0.1:" + m[1].str() + "/api", "--port", "9000"}));
  EXPECT_EQ(run["token"], key);

  // The engine's page reads the status once it is shown: one "waiting" entry came first.
  ASSERT_TRUE(wait_until([&] { return !json_lines(local / "standin-tally-sync-status.txt").empty(); }, 60s));
  const json status = json_lines(local / "standin-tally-sync-status.txt").at(0);
  ASSERT_TRUE(status.is_object()) << read_text(local / "standin-tally-sync-status.txt");
  EXPECT_EQ(status["server"], "http://localhost:3000/");  // as saved, never the rewrite
  ASSERT_FALSE(status["recent"].empty()) << status;
  const json& first = status["recent"][0];
  EXPECT_EQ(first["event"], "waiting");
  EXPECT_EQ(first["reason"], "vantiro-starting");
  EXPECT_EQ(first["message"], "Waiting for Vantiro to start on this PC.");
  size_t waiting = 0;
  for (const auto& e : status["recent"]) waiting += e["event"] == "waiting" ? 1 : 0;
  EXPECT_EQ(waiting, 1u) << status;
  EXPECT_EQ(read_text(app_data / "tally-sync.json"), saved);

  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until([&] { return !(ids = windows_of(app.pid())).empty(); }, 30s));
  ASSERT_TRUE(close_window(ids[0]));
  EXPECT_TRUE(app.wait_for_exit(60s).has_value());
  // The connector was asked to stop at exit.
  const pid_t connector = run["pid"].get<pid_t>();
  EXPECT_TRUE(wait_until([&] {
    ::waitpid(connector, nullptr, WNOHANG);
    return !is_test_process(connector, sandbox.root().string());
  }, 20s));
}

}  // namespace
}  // namespace vantiro::testing
