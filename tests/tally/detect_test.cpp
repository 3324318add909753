// Detection with the stand-in connector against real loopback sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tally/detect.h"
#include "tally_test_util.h"

namespace vantiro::tally {
namespace {

using namespace testing;

std::string P(uint16_t port) { return std::to_string(port); }

TEST(DetectTally, ConnectorOutputTable) {
  TempDir dir;
  LoopbackListener tally;
  const std::string port = P(tally.port());
  std::string err2000 = "\n\n";
  for (int i = 0; i < 2000; ++i) err2000 += static_cast<char>('a' + i % 26);
  err2000 += "\n\n \n";
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::string exit;
    std::string answer;
  } cases[] = {
      {"listing", "", "", "",
       "{\"companies\":[{\"name\":\"Demo Traders\"}],\"ok\":true,\"port\":" + port + "}"},
      {"second object", "{\"n\":1}\nnow the second\n{\"n\":2}\n", "", "", "{\"n\":2}"},
      {"array and text", "[1,2]\nsome text\n", "it broke\n", "",
       "{\"message\":\"it broke\",\"ok\":false,\"port\":" + port + ",\"reason\":\"connector-failed\"}"},
      {"object then failure", "{\"ok\":true}\n", "", "1", "{\"ok\":true}"},
      {"object with more text", "{\"a\":1} and more\n", "", "",
       "{\"message\":\"\",\"ok\":false,\"port\":" + port + ",\"reason\":\"connector-failed\"}"},
      {"keys reordered", "{ \"z\" : 1 , \"b\" : 2, \"z\" : 3 , \"a\" : {\"y\":1,\"x\":2} }\n", "", "",
       "{\"a\":{\"x\":2,\"y\":1},\"b\":2,\"z\":3}"},
      {"invalid bytes", "\xFF\xFE\n{\"name\":\"Caf\xE9\"}\n\x80\n", "", "",
       "{\"name\":\"Caf\xEF\xBF\xBD\"}"},
      {"long error", "nothing useful\n", err2000, "2",
       "{\"message\":\"" + err2000.substr(2 + 2000 - 601, 601) + "\",\"ok\":false,\"port\":" + port +
           ",\"reason\":\"connector-failed\"}"},
      {"killed", "no object\n", "", "kill",
       "{\"message\":\"\",\"ok\":false,\"port\":" + port + ",\"reason\":\"connector-failed\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "out", c.out);
    write_text(dir / "err", c.err);
    ScopedEnv env({{"VANTIRO_STANDIN_LIST_OUT_FILE", c.out.empty() ? "" : (dir / "out").string()},
                   {"VANTIRO_STANDIN_LIST_ERR_FILE", (dir / "err").string()},
                   {"VANTIRO_STANDIN_LIST_EXIT", c.exit},
                   {"VANTIRO_STANDIN_LIST_RECORD", (dir / "record").string()}});
    EXPECT_EQ(detect_tally(standin_connector(), tally.port()).dump(), c.answer);
  }
  // Every run got the listing arguments, the port in decimal.
  const std::string record = read_text(dir / "record");
  EXPECT_NE(record.find("args: --list|--json|--port|" + port + "\n"), std::string::npos) << record;
}

TEST(DetectTally, TheListingRunGetsNoSyncKeyFromTheApplicationsEnvironment) {
  TempDir dir;
  LoopbackListener tally;
  ScopedEnv env({{"VANTIRO_SYNC_TOKEN", "vtsk_LeakedKey"},
                 {"VANTIRO_STANDIN_LIST_TOKEN_FILE", (dir / "token").string()}});
  EXPECT_EQ(detect_tally(standin_connector(), tally.port())["ok"], true);
  EXPECT_EQ(read_text(dir / "token"), "unset\n");
}

TEST(DetectTally, LookupFailureMakesNoProbe) {
  LoopbackListener tally;
  auto answer = detect_tally(std::unexpected<std::string>(std::string(kNoConnectorText)), tally.port());
  EXPECT_EQ(answer.dump(), "{\"message\":\"This copy of Vantiro cannot read Tally by itself.\",\"ok\":false,"
                           "\"port\":" + P(tally.port()) + ",\"reason\":\"unavailable\"}");
  EXPECT_FALSE(tally.has_pending_connection());
}

TEST(DetectTally, NothingListening) {
  const uint16_t port = closed_loopback_port();
  TempDir dir;
  ScopedEnv env({{"VANTIRO_STANDIN_LIST_RECORD", (dir / "record").string()}});
  EXPECT_EQ(detect_tally(standin_connector(), port).dump(),
            "{\"ok\":false,\"port\":" + P(port) + ",\"reason\":\"tally-not-running\"}");
  EXPECT_EQ(detect_tally(standin_connector(), 0).dump(),
            "{\"ok\":false,\"port\":0,\"reason\":\"tally-not-running\"}");
  EXPECT_FALSE(std::filesystem::exists(dir / "record")) << "the connector ran";
}

TEST(DetectTally, PortThatAcceptsNothingGivesUpAfterTheLimit) {
  FullListener full = full_loopback_listener();
  const auto start = std::chrono::steady_clock::now();
  auto answer = detect_tally(standin_connector(), full.listener.port());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answer.dump(), "{\"ok\":false,\"port\":" + P(full.listener.port()) + ",\"reason\":\"tally-not-running\"}");
  // The probe waits out its whole limit (it cannot answer sooner), and does not hang.
  EXPECT_GE(took, kProbeLimit);
  EXPECT_LT(took, 30s);
}

TEST(DetectTally, ConnectorThatCannotStart) {
  LoopbackListener tally;
  ConnectorCommand missing{.program = "/nonexistent/vantiro-engine", .args = {"--tally-connector"}};
  EXPECT_EQ(detect_tally(missing, tally.port()).dump(),
            "{\"message\":\"No such file or directory\",\"ok\":false,\"port\":" + P(tally.port()) +
                ",\"reason\":\"connector-failed\"}");
}

TEST(DetectTally, ProbeOpensAndClosesWithoutSending) {
  LoopbackListener tally;
  EXPECT_EQ(detect_before_listing(standin_connector(), tally.port()), std::nullopt);
  ASSERT_TRUE(tally.has_pending_connection());
  UniqueFd conn(::accept(tally.fd(), nullptr, nullptr));
  char byte;
  EXPECT_EQ(::read(conn.get(), &byte, 1), 0) << "the probe sent something";
}


std::vector<pid_t> listing_pids(const std::filesystem::path& record) {
  std::vector<pid_t> out;
  std::istringstream in(read_text(record));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("pid: ", 0) == 0) out.push_back(static_cast<pid_t>(std::stol(line.substr(5))));
  }
  return out;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Detections of one port at once: one listing run on a thread of its own answers them all,
// and once it has answered the next detection runs afresh. Another port runs its own.
TEST(SharedDetections, OneRunAnswersEveryDetectionOfItsPort) {
  TempDir dir;
  LoopbackListener tally, other;
  ScopedEnv env({{"VANTIRO_STANDIN_LIST_WAIT_FILE", (dir / "go").string()},
                 {"VANTIRO_STANDIN_LIST_RECORD", (dir / "record").string()}});
  auto shared = std::make_shared<SharedDetections>();
  auto answers = std::make_shared<Recorder>();
  std::atomic<int> runs{0};
  auto detect = [&](uint16_t port) {
    if (shared->join(port, [answers](const nlohmann::json& a) { answers->push(a.dump()); })) {
      ++runs;
      start_listing(shared, standin_connector(), port);  // answers at once, the run goes on
    }
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { detect(tally.port()); });
  for (auto& t : callers) t.join();
  detect(other.port());
  EXPECT_EQ(runs, 2);
  ASSERT_TRUE(wait_until([&] { return listing_pids(dir / "record").size() == 2; }, 30s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(answers->events().empty());
  write_text(dir / "go", "");
  ASSERT_TRUE(answers->wait_for_count(9));
  const auto got = answers->events();
  const std::string mine = "{\"companies\":[{\"name\":\"Demo Traders\"}],\"ok\":true,\"port\":" + P(tally.port()) + "}";
  const std::string theirs = "{\"companies\":[{\"name\":\"Demo Traders\"}],\"ok\":true,\"port\":" + P(other.port()) + "}";
  EXPECT_EQ(std::count(got.begin(), got.end(), mine), 8);
  EXPECT_EQ(std::count(got.begin(), got.end(), theirs), 1);
  EXPECT_EQ(listing_pids(dir / "record").size(), 2u);
  // Answered: the next detection of the port is a run of its own.
  detect(tally.port());
  EXPECT_EQ(runs, 3);
  ASSERT_TRUE(answers->wait_for_count(10));
  EXPECT_EQ(listing_pids(dir / "record").size(), 3u);
}

// At exit the listing connectors still running are killed, and one started later is killed
// at once; their detections answer "connector-failed".
TEST(SharedDetections, CloseEndsTheListingConnectorsStillRunning) {
  TempDir dir;
  LoopbackListener tally;
  write_text(dir / "nothing", "");
  // It prints nothing and waits for a file that never comes.
  ScopedEnv env({{"VANTIRO_STANDIN_LIST_OUT_FILE", (dir / "nothing").string()},
                 {"VANTIRO_STANDIN_LIST_WAIT_FILE", (dir / "never").string()},
                 {"VANTIRO_STANDIN_LIST_RECORD", (dir / "record").string()}});
  auto shared = std::make_shared<SharedDetections>();
  auto answers = std::make_shared<Recorder>();
  auto detect = [&] {
    ASSERT_TRUE(shared->join(tally.port(), [answers](const nlohmann::json& a) { answers->push(a.dump()); }));
    start_listing(shared, standin_connector(), tally.port());
  };
  detect();
  ASSERT_TRUE(wait_until([&] { return listing_pids(dir / "record").size() == 1; }, 30s));
  shared->close();
  ASSERT_TRUE(answers->wait_for_count(1));
  detect();
  ASSERT_TRUE(answers->wait_for_count(2));
  const std::string failed =
      "{\"message\":\"\",\"ok\":false,\"port\":" + P(tally.port()) + ",\"reason\":\"connector-failed\"}";
  EXPECT_EQ(answers->events(), (std::vector<std::string>{failed, failed}));
  for (pid_t pid : listing_pids(dir / "record")) EXPECT_TRUE(process_gone(pid)) << pid;
}

// Every detection is answered whatever becomes of the job that should run it: a job that
// the pool drops unrun, a pool that refuses it, a lookup that throws, and a job that runs.
// The next detection of the port then runs afresh; none waits for ever.
TEST(SharedDetections, EveryDetectionIsAnsweredWhateverBecomesOfItsJob) {
  const uint16_t port = closed_loopback_port();
  const std::string not_run = "{\"message\":\"Tally could not be detected this time. Try again.\",\"ok\":false,\"port\":" +
                              P(port) + ",\"reason\":\"connector-failed\"}";
  const std::string not_running = "{\"ok\":false,\"port\":" + P(port) + ",\"reason\":\"tally-not-running\"}";
  std::function<Result<ConnectorCommand>()> found = [] { return Result<ConnectorCommand>(standin_connector()); };
  std::function<Result<ConnectorCommand>()> throws = []() -> Result<ConnectorCommand> {
    throw std::runtime_error("lookup failed");
  };
  enum class Job { Dropped, Refused, Run };
  struct Case {
    const char* name;
    Job job;
    std::function<Result<ConnectorCommand>()> lookup;
    std::string answer;
  } cases[] = {
      {"dropped unrun", Job::Dropped, found, not_run},
      {"refused by the pool", Job::Refused, found, not_run},
      {"lookup throws", Job::Run, throws, not_run},
      {"runs", Job::Run, found, not_running},
      {"runs again", Job::Run, found, not_running},
  };
  auto shared = std::make_shared<SharedDetections>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = std::make_shared<Recorder>();
    auto answer = [answers](const nlohmann::json& a) { answers->push(a.dump()); };
    std::function<void()> held;
    // Two detections of the port: one job, and both are answered. A refused job is answered
    // at once, so there the second detection is a detection of its own.
    auto refuse = [](std::function<void()>) { throw std::runtime_error("the pool has stopped"); };
    detect_shared(shared, port, answer, c.lookup, [&](std::function<void()> job) {
      if (c.job == Job::Refused) refuse(std::move(job));
      held = std::move(job);
    });
    detect_shared(shared, port, answer, c.lookup, [&](std::function<void()> job) {
      if (c.job == Job::Refused) refuse(std::move(job));
      ADD_FAILURE() << "a second job";
    });
    if (c.job != Job::Refused) {
      EXPECT_TRUE(answers->events().empty());
    }
    if (c.job == Job::Run && held) {
      std::thread(std::move(held)).join();
    } else {
      held = nullptr;  // dropped unrun
    }
    ASSERT_TRUE(answers->wait_for_count(2, 30s));
    EXPECT_EQ(answers->events(), (std::vector<std::string>{c.answer, c.answer}));
  }
}

}  // namespace
}  // namespace vantiro::tally
