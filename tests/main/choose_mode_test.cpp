// choose_mode in a running application frame: a successful choice leaves exactly the mode's
// bytes in the file and a new copy of the application running; a rejected one restarts
// nothing. The new copy is re-parented to this test (a subreaper) so that it can be reaped.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "fixtures.h"

namespace vantiro {
namespace {
using vantiro::testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what one probe run left behind. It holds the first copy's exit code (empty if waiting
// failed), the pids from every "started" line of the marker in the order written, and the marker
// text itself.
struct Outcome {
  std::optional<int> first_status;
  std::vector<pid_t> started;
  std::string marker;
};

// Runs the probe with private app data and XDG folders under dir, then waits for the first copy to
// exit. It then polls the marker for up to 30 s, until a second copy has started or a rejection
// has been written. If a second copy started, it reaps that copy.
Outcome run_probe(const TempDir& dir, const std::string& mode, bool with_runtime = false) {
  // As subreaper, this process becomes the parent of the restarted copy once the first copy exits,
  // which lets the waitpid below reap it.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path run = dir / "run";
  fs::create_directories(run);
  // XDG_RUNTIME_DIR must be owned by the user and accessible only to that user, so the folder gets
  // owner-only permissions.
  fs::permissions(run, fs::perms::owner_all);
  Command probe{
      .program = VANTIRO_CHOOSE_MODE_PROBE,
      .args = with_runtime ? std::vector<std::string>{(dir / "marker").string(), mode, "with-runtime"}
                           : std::vector<std::string>{(dir / "marker").string(), mode},
      .env = {{"VANTIRO_APP_DATA", (dir / "appdata").string()},
              {"XDG_RUNTIME_DIR", run.string()},
              {"XDG_DATA_HOME", (dir / "data").string()},
              {"XDG_CONFIG_HOME", (dir / "config").string()},
              {"XDG_CACHE_HOME", (dir / "cache").string()},
              {"NO_AT_BRIDGE", "1"}},
      .out = Stdio::discard(),
  };
  ::unsetenv("VANTIRO_RESOURCE_DIR");
  ::unsetenv("VANTIRO_LOCAL");
  Outcome outcome;
  auto child = spawn(probe);
  EXPECT_TRUE(child) << child.error();
  if (!child) return outcome;
  auto status = child->wait();
  if (status) outcome.first_status = status->code_or_minus_one();
  // The new copy, if any, appends its line and ends by itself.
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    outcome.marker = read_file(dir / "marker").value_or("");
    outcome.started.clear();
    std::smatch m;
    std::string rest = outcome.marker;
    // The whole marker is rescanned on each poll, so started always lists the pids in the order
    // the copies wrote them.
    while (std::regex_search(rest, m, std::regex("started (\\d+)"))) {
      outcome.started.push_back(std::stoi(m[1]));
      rest = m.suffix();
    }
    if (outcome.started.size() >= 2 || outcome.marker.find("rejected") != std::string::npos ||
        std::chrono::steady_clock::now() > end)
      break;
    std::this_thread::sleep_for(50ms);
  }
  if (outcome.started.size() >= 2) {
    // Waits up to 600 rounds of 50 ms, about 30 s, for the second copy to exit and be reaped, so
    // it is neither left as a zombie nor outlives the test.
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(outcome.started[1], nullptr, WNOHANG) == outcome.started[1]) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  return outcome;
}

TEST(ChooseMode, CloudIsStoredAndTheApplicationRestarts) {
  TempDir dir;
  Outcome o = run_probe(dir, "cloud");
  EXPECT_EQ(o.first_status, 0);
  ASSERT_EQ(o.started.size(), 2u) << o.marker;
  // Two different pids show that a new process was started.
  EXPECT_NE(o.started[0], o.started[1]);
  EXPECT_EQ(read_file(dir / "appdata" / "mode").value_or("?"), "cloud");
}

TEST(ChooseMode, ARunningLocalRuntimeIsStoppedBeforeTheRestart) {
  TempDir dir;
  Outcome o = run_probe(dir, "cloud", true);
  EXPECT_EQ(o.first_status, 0);
  ASSERT_EQ(o.started.size(), 2u) << o.marker;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(o.marker, m, std::regex("children (\\d+) (\\d+)"))) << o.marker;
  // Both were stopped and reaped by the first copy (once: the exit steps found nothing).
  for (pid_t pid : {std::stoi(m[1]), std::stoi(m[2])}) EXPECT_NE(::kill(pid, 0), 0) << pid;
  EXPECT_EQ(read_file(dir / "appdata" / "mode").value_or("?"), "cloud");
}

TEST(ChooseMode, CopyIsStoredLikeTheOthers) {
  TempDir dir;
  Outcome o = run_probe(dir, "copy");
  EXPECT_EQ(o.first_status, 0);
  ASSERT_EQ(o.started.size(), 2u) << o.marker;
  EXPECT_EQ(read_file(dir / "appdata" / "mode").value_or("?"), "copy");
}

TEST(ChooseMode, LocalOnACopyWithoutTheRuntimeIsRejectedAndNothingRestarts) {
  TempDir dir;
  ASSERT_TRUE(create_folders(dir / "appdata"));
  ASSERT_TRUE(write_file(dir / "appdata" / "mode", "copy"));
  Outcome o = run_probe(dir, "local");
  // Exit code 3 marks the rejected choice. Only the first copy's started line is in the marker,
  // and the stored mode stays "copy".
  EXPECT_EQ(o.first_status, 3);
  EXPECT_EQ(o.started.size(), 1u) << o.marker;
  EXPECT_NE(o.marker.find("rejected: This copy of Vantiro cannot keep books on this computer.\n"),
            std::string::npos)
      << o.marker;
  EXPECT_EQ(read_file(dir / "appdata" / "mode").value_or("?"), "copy");
}

}  // namespace
}  // namespace vantiro
