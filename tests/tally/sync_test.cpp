// The sync supervisor with real connector processes: the stand-in engine in its connector
// mode, told by its environment what to print and how to end. The supervisor's periods are
// shortened; every wait polls with a generous limit.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "tally/sync.h"
#include "tally/sync_config.h"
#include "fixtures.h"

namespace vantiro::tally {
namespace {
using vantiro::testing::TempDir;
using vantiro::testing::wait_until;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<json> records(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The process has ended and been reaped: no such process any more.
void expect_gone(pid_t pid) {
  const int answer = ::kill(pid, 0);
  const int error = errno;
  EXPECT_EQ(answer, -1) << "connector " << pid << " still runs";
  EXPECT_EQ(error, ESRCH);
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>("vantiro-sync");
    dir_ = folder_->path();
    record_ = dir_ / "runs.jsonl";
    // Set before any supervisor of this test exists; every earlier one has ended.
    ::setenv("VANTIRO_STANDIN_SYNC_RECORD", record_.c_str(), 1);
    sync_ = std::make_shared<Sync>();
    sync_->periods = SyncPeriods{1s, 1s};
  }
  void TearDown() override {
    stop_sync(*sync_, false);
    // The supervisor lets go of its reference when it ends; nothing may outlive the test.
    EXPECT_TRUE(wait_until([&] { return sync_.use_count() == 1; }, 20s));
    for (const auto& r : records(record_)) {
      const pid_t pid = r["pid"].get<pid_t>();
      EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 20s)) << "connector " << pid << " still runs";
    }
    ::unsetenv("VANTIRO_STANDIN_SYNC_STEPS");
    folder_.reset();
  }

  void steps(const std::string& plan) { ::setenv("VANTIRO_STANDIN_SYNC_STEPS", plan.c_str(), 1); }

  // A resolver that launches the stand-in connector with the saved server, counting passes.
  SyncResolver connector() {
    return [calls = calls_](const SyncConfig& c) -> SyncLaunch {
      ++*calls;
      return SyncLaunchNow{ConnectorCommand{VANTIRO_STANDIN_ENGINE, {"--tally-connector"}}, c.server};
    };
  }

  void start(SyncConfig config = {"vts_key1", "https://books.example/", 9000}, SyncResolver resolver = {}) {
    start_sync(sync_, std::move(config), dir_, resolver ? std::move(resolver) : connector());
  }

  json status() { return build_sync_status(*sync_); }
  std::vector<json> events() {
    std::vector<json> out;
    const json s = status();
    for (const auto& e : s["recent"]) out.push_back(e);
    return out;
  }
  bool has_event(const std::string& kind) {
    for (const auto& e : events()) {
      if (e.value("event", "") == kind) return true;
    }
    return false;
  }
  bool running() { return status()["running"].get<bool>(); }
  // Starts the connector and waits for its first sync: its process id, or nothing.
  std::optional<pid_t> start_until_synced() {
    start();
    if (!wait_until([&] { return running() && has_event("synced"); }, 20s)) return std::nullopt;
    return records(record_).at(0)["pid"].get<pid_t>();
  }

  std::unique_ptr<TempDir> folder_;
  fs::path dir_, record_;
  std::shared_ptr<Sync> sync_;
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Supervisor, RecordsTheConnectorsLinesAsEvents) {
  steps("event,event-at,log,blank,idle,idle,idle=a,idle=b,idle=b,hang");
  start();
  ASSERT_TRUE(wait_until([&] { return events().size() >= 7; }, 20s)) << status();
  EXPECT_TRUE(running());
  const auto e = events();
  ASSERT_EQ(e.size(), 8u) << status();
  EXPECT_EQ(e[0]["event"], "synced");
  EXPECT_TRUE(e[0]["at"].is_number_unsigned());  // added
  EXPECT_EQ(e[1], (json{{"at", 1234}, {"event", "synced"}}));  // its own "at" kept
  EXPECT_EQ(e[2]["text"], "42");
  EXPECT_EQ(e[3]["text"], "[1,2]");
  EXPECT_EQ(e[4]["text"], "hello world");
  EXPECT_EQ(e[4]["event"], "log");
  // Two "idle" without a reason leave one; "a" and then two "b" leave two more.
  EXPECT_EQ(e[5], (json{{"at", e[5]["at"]}, {"event", "idle"}}));
  EXPECT_EQ(e[6]["reason"], "a");
  EXPECT_EQ(e[7]["reason"], "b");
  EXPECT_EQ(status()["lastEvent"], e[7]);
  // The key goes in the environment only; the arguments are fixed.
  const auto runs = records(record_);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["token"], "vts_key1");
  EXPECT_EQ(runs[0]["args"], (json{"--sync", "--server", "https://books.example/", "--port", "9000"}));
}

TEST_F(Supervisor, RestartsAfterAnExitWithTheErrorTail) {
  steps("event,err=20,exit=1|event,hang");
  start();
  // The second run's own event follows its start, so it is waited for as well.
  ASSERT_TRUE(wait_until([&] { return records(record_).size() == 2 && running() && events().size() >= 3; }, 30s))
      << status();
  const auto e = events();
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0]["run"], 0);
  const json& exit = e[1];
  EXPECT_EQ(exit["event"], "exit");
  EXPECT_EQ(exit["code"], 1);
  EXPECT_EQ(exit["restartInSeconds"], 1);  // the period of this test
  std::string tail;
  for (int i = 8; i < 20; ++i) tail += (i > 8 ? "\n" : "") + std::string("error line ") + std::to_string(i);
  EXPECT_EQ(exit["stderr"], tail);
  EXPECT_EQ(e[2]["run"], 1);
  EXPECT_EQ(*calls_, 2);
}

TEST_F(Supervisor, ExitCodeThreeForgetsTheSyncAndBothFiles) {
  ASSERT_TRUE(write_sync_config(dir_, {"vts_key1", "https://books.example/", 9000}));
  std::ofstream(dir_ / "tally-sync.json.tmp") << "x";
  steps("event,exit=3");
  start();
  ASSERT_TRUE(wait_until([&] { return !status()["configured"].get<bool>(); }, 20s)) << status();
  EXPECT_TRUE(wait_until([&] { return sync_.use_count() == 1; }, 10s));
  EXPECT_FALSE(fs::exists(dir_ / "tally-sync.json"));
  EXPECT_FALSE(fs::exists(dir_ / "tally-sync.json.tmp"));
  const json s = status();
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_EQ(s["server"], nullptr);
  // The run's own event stays; the end itself records nothing.
  ASSERT_EQ(s["recent"].size(), 1u);
  EXPECT_EQ(s["recent"][0]["event"], "synced");
  EXPECT_EQ(records(record_).size(), 1u);
}

// A run ends with code 3 while a start of the page has saved new settings but not yet
// started them: the forgetting takes its turn after that start among the page's starts and
// stops, so the new file stays and the status says configured with the new settings.
TEST_F(Supervisor, ExitCodeThreeWhileAStartIsBetweenItsSaveAndItsStartKeepsTheNewFile) {
  const SyncConfig first{"vts_key1", "https://books.example/", 9000};
  const SyncConfig second{"vts_key2", "https://other.example/", 9001};
  const fs::path go = dir_ / "go";
  ASSERT_TRUE(write_sync_config(dir_, first));
  steps("event,wait-file=" + go.string() + ",exit=3");
  // Lives as long as the first sync's supervisor, which holds its resolver.
  auto supervisor_alive = std::make_shared<int>(0);
  const std::weak_ptr<int> first_supervisor = supervisor_alive;
  start(first, [alive = std::move(supervisor_alive), launch = connector()](const SyncConfig& c) { return launch(c); });
  ASSERT_TRUE(wait_until([&] { return has_event("synced"); }, 20s)) << status();

  // The page's start, in turn with the others: saved, then held until the first run has
  // ended with code 3 and its supervisor is gone, then started.
  std::promise<bool> started;
  sync_->commands.post([&] {
    const bool saved = write_sync_config(dir_, second).has_value();
    std::ofstream(go) << "go";
    const bool ended = wait_until([&] { return first_supervisor.expired(); }, 30s);
    start_sync(sync_, second, dir_,
               [](const SyncConfig&) -> SyncLaunch { return SyncUnavailable{"No connector in this test."}; });
    started.set_value(saved && ended);
  });
  ASSERT_TRUE(started.get_future().get());
  // Whatever the first run's end still had to do has had its turn by now.
  std::promise<void> drained;
  sync_->commands.post([&] { drained.set_value(); });
  drained.get_future().wait();

  const json s = status();
  EXPECT_EQ(s["configured"], true) << s;
  EXPECT_EQ(s["server"], "https://other.example/");
  auto file = read_sync_config(dir_);
  ASSERT_TRUE(file) << "the new settings file is gone: " << file.error();
  EXPECT_EQ(*file, second);
}

// A start's save and start: the status record once started; after the exit has closed the
// sync (a save that ended after the exit's stop), the file stays for the next launch, nothing
// starts, and the answer says so rather than showing the old status.
TEST_F(Supervisor, AStartWhoseSaveEndsAfterTheExitSaysTheApplicationIsClosing) {
  steps("event,hang");
  const SyncConfig first{"vts_key1", "https://books.example/", 9000};
  auto started = save_and_start_sync(sync_, first, dir_, connector());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["configured"], true);
  EXPECT_EQ((*started)["server"], "https://books.example/");
  ASSERT_TRUE(wait_until([&] { return running() && has_event("synced"); }, 20s)) << status();

  stop_sync(*sync_, false);
  const SyncConfig second{"vts_key2", "https://other.example/", 9001};
  auto late = save_and_start_sync(sync_, second, dir_, connector());
  ASSERT_FALSE(late) << *late;
  EXPECT_EQ(late.error(), "Vantiro is closing: the Tally sync was saved and starts the next time Vantiro opens.");
  auto file = read_sync_config(dir_);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, second);
  EXPECT_TRUE(wait_for_sync_connectors(30s));
  EXPECT_EQ(records(record_).size(), 1u) << "a connector started after the exit's stop";
}

// Error lines that are not UTF-8 are left out (one short line says so in the tail) and the
// reading goes on until the run ends, so a connector that writes more errors after one does
// not die writing them: the run's own exit code decides, and 3 forgets the sync.
TEST_F(Supervisor, ErrorLinesThatAreNotTextAreLeftOutAndTheRunsOwnCodeDecides) {
  const std::string note = "A line of the connector's error output was not UTF-8 text and was left out.";
  std::string last_twelve;
  for (int i = 11988; i < 12000; ++i) last_twelve += (i > 11988 ? "\n" : "") + std::string("error line ") + std::to_string(i);
  struct Case {
    const char* steps;  // more error output after the bad line than a pipe holds
    bool forgotten;
    std::string tail;  // of the exit event, when not forgotten
  } cases[] = {
      {"pipe-signal,event,binary-err,err=12000,exit=3", true, ""},
      {"pipe-signal,event,binary-err,err=12000,exit=1", false, last_twelve},
      {"pipe-signal,event,err=2,binary-err,err=2,exit=1", false,
       "error line 0\nerror line 1\n" + note + "\nerror line 0\nerror line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    ASSERT_TRUE(wait_until([&] { return sync_.use_count() == 1; }, 30s));
    sync_->periods = SyncPeriods{3600s, 3600s};
    steps(c.steps);
    fs::remove(record_);
    ASSERT_TRUE(write_sync_config(dir_, {"vts_key1", "https://books.example/", 9000}));
    start();
    if (c.forgotten) {
      ASSERT_TRUE(wait_until([&] { return !status()["configured"].get<bool>(); }, 30s)) << status();
      EXPECT_FALSE(fs::exists(dir_ / "tally-sync.json"));
      EXPECT_FALSE(has_event("exit")) << status();
    } else {
      ASSERT_TRUE(wait_until([&] { return has_event("exit"); }, 30s)) << status();
      const json exit = events().back();
      EXPECT_EQ(exit["code"], 1) << exit;  // its own code, not an end by SIGPIPE
      EXPECT_EQ(exit["stderr"], c.tail);
      EXPECT_TRUE(status()["configured"].get<bool>());
    }
    EXPECT_EQ(records(record_).size(), 1u);
    stop_sync(*sync_, true);
  }
}

// When the exit's wait for the reapers runs out, every sync connector of the process that
// still runs is killed, and so is one started afterwards, at once. Run in a process of its
// own, since the kill holds for the rest of the process.
TEST(KillSyncConnectors, KillsEveryConnectorStillRunningAndAnyStartedLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Connectors that ignore TERM and never end by themselves; nobody reaps them here.
        auto connector = [] {
          return spawn(Command{.program = VANTIRO_STANDIN_ENGINE,
                               .args = {"--tally-connector", "--sync", "--server", "https://books.example/", "--port", "9000"},
                               .env = {{"VANTIRO_STANDIN_SYNC_STEPS", "ignore-term,hang"}},
                               .in = Stdio::discard(),
                               .out = Stdio::discard(),
                               .err = Stdio::discard()});
        };
        auto killed = [](Child& child) {
          const auto end = std::chrono::steady_clock::now() + 30s;
          while (std::chrono::steady_clock::now() < end) {
            auto status = child.try_wait();
            if (status && status->has_value()) return (*status)->signal == SIGKILL;
            std::this_thread::sleep_for(20ms);
          }
          (void)child.kill();
          return false;
        };
        ConnectorTicket before;
        auto running = connector();
        if (!running) std::_Exit(3);
        before.attach(running->pid());
        kill_sync_connectors();
        const bool first = killed(*running);
        ConnectorTicket after;
        auto later = connector();
        if (!later) std::_Exit(3);
        after.attach(later->pid());
        const bool second = killed(*later);
        std::_Exit(first && second ? 0 : (first ? 2 : 1));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Supervisor, AStopDuringTheWaitEndsTheSupervisorAtOnce) {
  sync_->periods = SyncPeriods{1s, 3600s};
  steps("exit=1");
  start();
  ASSERT_TRUE(wait_until([&] { return has_event("exit"); }, 20s)) << status();
  EXPECT_FALSE(stop_sync(*sync_, true));  // no connector was running
  // Not an hour later: the wait ends with the stop.
  EXPECT_TRUE(wait_until([&] { return sync_.use_count() == 1; }, 20s));
  EXPECT_EQ(*calls_, 1);
  const json s = status();
  EXPECT_FALSE(s["configured"].get<bool>());
  EXPECT_EQ(s["lastEvent"]["event"], "stopped");
  EXPECT_EQ(s["lastEvent"]["by"], "owner");
  EXPECT_TRUE(s["lastEvent"]["at"].is_number_unsigned());
}

TEST_F(Supervisor, AStopWhileRunningTerminatesTheConnector) {
  steps("event,hang");
  const std::optional<pid_t> pid = start_until_synced();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(stop_sync(*sync_, true));
  const json s = status();
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_FALSE(s["configured"].get<bool>());
  EXPECT_EQ(s["lastEvent"]["event"], "stopped");
  EXPECT_TRUE(wait_until([&] { return !alive(*pid); }, 10s));
  EXPECT_TRUE(wait_until([&] { return sync_.use_count() == 1; }, 10s));
  // Its end after the stop records nothing more.
  EXPECT_EQ(events().back()["event"], "stopped");
}

TEST_F(Supervisor, AStartWhileOneRunsReplacesItWithItsEventsEmptied) {
  steps("event,hang");
  const std::optional<pid_t> first = start_until_synced();
  ASSERT_TRUE(first);
  start(SyncConfig{"vts_key2", "https://other.example/", 9001});
  const json right_after = status();
  EXPECT_EQ(right_after["server"], "https://other.example/");
  EXPECT_EQ(right_after["port"], 9001);
  ASSERT_TRUE(wait_until([&] { return records(record_).size() == 2 && running() && has_event("synced"); }, 20s));
  EXPECT_TRUE(wait_until([&] { return !alive(*first); }, 10s));
  const auto e = events();
  ASSERT_EQ(e.size(), 1u) << status();
  EXPECT_EQ(e[0]["run"], 1);
  EXPECT_EQ(records(record_).at(1)["token"], "vts_key2");
}

TEST_F(Supervisor, AConnectorThatIgnoresTheTerminateSignalIsKilledLater) {
  steps("ignore-term,event,hang");
  const std::optional<pid_t> pid = start_until_synced();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(stop_sync(*sync_, false));
  // Asked, it goes on; the reaper kills it once its polls are used up.
  EXPECT_TRUE(alive(*pid));
  EXPECT_TRUE(wait_until([&] { return !alive(*pid); }, 30s));
  EXPECT_TRUE(status()["configured"].get<bool>());  // a stop at exit keeps the settings
}

TEST_F(Supervisor, WaitingForTheReapersLastsUntilAConnectorThatIgnoresTheTerminateSignalIsGone) {
  steps("ignore-term,event,hang");
  const std::optional<pid_t> pid = start_until_synced();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(stop_sync(*sync_, false));
  // Its reaper is still polling: a short wait runs out.
  EXPECT_FALSE(wait_for_sync_connectors(200ms));
  EXPECT_TRUE(alive(*pid));
  // The reaper kills it and reaps it before the wait ends.
  EXPECT_TRUE(wait_for_sync_connectors(30s));
  expect_gone(*pid);
}

TEST_F(Supervisor, WaitingForTheReapersEndsWhenAConnectorThatObeysHasEnded) {
  steps("event,hang");
  const std::optional<pid_t> pid = start_until_synced();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(stop_sync(*sync_, false));
  EXPECT_TRUE(wait_for_sync_connectors(30s));
  expect_gone(*pid);
}

// A connector that closes its output but runs on holds the supervisor, which waits for its
// end: a stop by the owner and the exit's stop both end it (TERM, then SIGKILL 5 s later for
// one that ignores TERM), and the exit's wait for the connectors lasts until it is gone.
TEST_F(Supervisor, AConnectorThatClosesItsOutputButRunsOnIsEndedByAStop) {
  struct Case {
    const char* steps;
    bool by_owner;
    bool ignores_term;
  } cases[] = {
      {"event,close-output,hang", true, false},
      {"ignore-term,event,close-output,hang", true, true},
      {"ignore-term,event,close-output,hang", false, true},  // the exit's stop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.steps) + (c.by_owner ? " by the owner" : " at exit"));
    // A fresh sync for each case: the exit's stop closes one for good.
    ASSERT_TRUE(wait_until([&] { return sync_.use_count() == 1; }, 30s));
    sync_ = std::make_shared<Sync>();
    sync_->periods = SyncPeriods{3600s, 3600s};
    fs::remove(record_);
    steps(c.steps);
    start();
    // Its output has ended: the status no longer counts it as running, yet it runs on.
    ASSERT_TRUE(wait_until([&] { return has_event("synced") && !running(); }, 20s)) << status();
    const pid_t pid = records(record_).at(0)["pid"].get<pid_t>();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(alive(pid));
    EXPECT_FALSE(wait_for_sync_connectors(100ms));
    stop_sync(*sync_, c.by_owner);
    if (c.ignores_term) {
      EXPECT_FALSE(wait_for_sync_connectors(300ms));
      EXPECT_TRUE(alive(pid));
    }
    EXPECT_TRUE(wait_for_sync_connectors(30s));
    expect_gone(pid);
    // Nothing is recorded for the run after the stop.
    EXPECT_FALSE(has_event("exit")) << status();
  }
}

TEST_F(Supervisor, LinesTooLongOrNotTextAreLeftOutAndTheRunGoesOn) {
  const json not_text = {{"event", "log"}, {"text", "A line of the connector's output was not UTF-8 text and was left out."}};
  const json too_long = {{"event", "log"}, {"text", "A line of the connector's output was longer than 64 KiB and was left out."}};
  const json synced = {{"event", "synced"}, {"run", 0}};
  auto big = [](size_t line) { return json{{"event", "big"}, {"pad", std::string(line - 24, 'x')}}; };
  struct Case {
    const char* steps;
    std::vector<json> events;  // without "at"
    bool forgotten;            // the run's own exit code 3 forgot the sync
  } cases[] = {
      // The run's own exit code decides: 3 forgets the sync.
      {"event,binary,exit=3", {synced, not_text, {{"event", "after-binary"}}}, true},
      {"binary,exit=1", {not_text, {{"event", "after-binary"}}}, false},
      {"big=102400,event,hang", {too_long, synced}, false},
      // 64 KiB is the longest line kept.
      {"big=65537,big=65536,big=200,hang", {too_long, big(65536), big(200)}, false},
      // A line without end is read and dropped until the run ends.
      {"event,endless", {synced}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    steps(c.steps);
    sync_->periods = SyncPeriods{3600s, 3600s};
    fs::remove(record_);
    ASSERT_TRUE(write_sync_config(dir_, {"vts_key1", "https://books.example/", 9000}));
    start();
    if (c.forgotten) {
      ASSERT_TRUE(wait_until([&] { return !status()["configured"].get<bool>(); }, 20s)) << status();
      EXPECT_FALSE(fs::exists(dir_ / "tally-sync.json"));
    } else if (std::string(c.steps).find("exit=") != std::string::npos) {
      ASSERT_TRUE(wait_until([&] { return has_event("exit"); }, 20s)) << status();
      const json exit = events().back();
      EXPECT_EQ(exit["code"], 1);  // its own code, not the end by a signal
      EXPECT_EQ(exit["stderr"], "");
    } else {
      ASSERT_TRUE(wait_until([&] { return events().size() >= c.events.size() && running(); }, 20s)) << status();
      std::this_thread::sleep_for(500ms);  // nothing more comes, and the run goes on
      EXPECT_TRUE(running());
    }
    auto got = events();
    if (!got.empty() && got.back().value("event", "") == "exit") got.pop_back();
    for (auto& e : got) e.erase("at");
    EXPECT_EQ(got, c.events) << status();
    stop_sync(*sync_, true);
    ASSERT_TRUE(wait_until([&] { return sync_.use_count() == 1; }, 30s));
  }
}

TEST_F(Supervisor, EndlessErrorOutputKeepsABoundedTail) {
  steps("endless-err");
  sync_->periods = SyncPeriods{1s, 3600s};
  start();
  ASSERT_TRUE(wait_until([&] { return running() && records(record_).size() == 1; }, 20s));
  const pid_t pid = records(record_).at(0)["pid"].get<pid_t>();
  std::this_thread::sleep_for(500ms);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return has_event("exit"); }, 20s)) << status();
  const json exit = events().back();
  EXPECT_EQ(exit["code"], nullptr);  // ended by a signal
  EXPECT_EQ(exit["stderr"], std::string(601, 'x'));
}

TEST_F(Supervisor, WaitsWhileTheLocalRuntimeIsStartingWithOneEntry) {
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto passes = std::make_shared<std::atomic<int>>(0);
  steps("event,hang");
  start(SyncConfig{"vts_key1", "http://localhost:3000/", 9000},
        [ready, passes, launch = connector()](const SyncConfig& c) -> SyncLaunch {
          ++*passes;
          if (!*ready) return SyncWaiting{};
          SyncConfig sent = c;
          sent.server = "http://127.0.0.1:4567/api";
          return launch(sent);
        });
  ASSERT_TRUE(wait_until([&] { return *passes >= 3; }, 20s));
  auto e = events();
  ASSERT_EQ(e.size(), 1u) << status();
  EXPECT_EQ(e[0], (json{{"at", e[0]["at"]}, {"event", "waiting"}, {"message", "Waiting for Vantiro to start on this PC."},
                       {"reason", "vantiro-starting"}}));
  EXPECT_FALSE(running());
  *ready = true;
  ASSERT_TRUE(wait_until([&] { return has_event("synced"); }, 20s));
  EXPECT_EQ(records(record_).at(0)["args"][2], "http://127.0.0.1:4567/api");
  EXPECT_EQ(status()["server"], "http://localhost:3000/");  // the saved address, never the rewrite
}

TEST_F(Supervisor, AnUnavailableConnectorEndsTheSupervisorAndKeepsTheSettings) {
  start({"vts_key1", "https://books.example/", 9000},
        [](const SyncConfig&) -> SyncLaunch { return SyncUnavailable{"This copy of Vantiro cannot read Tally by itself."}; });
  ASSERT_TRUE(wait_until([&] { return sync_.use_count() == 1; }, 20s));
  const json s = status();
  EXPECT_TRUE(s["configured"].get<bool>());
  ASSERT_EQ(s["recent"].size(), 1u);
  EXPECT_EQ(s["lastEvent"]["event"], "error");
  EXPECT_EQ(s["lastEvent"]["reason"], "unavailable");
  EXPECT_EQ(s["lastEvent"]["message"], "This copy of Vantiro cannot read Tally by itself.");
}

TEST_F(Supervisor, AConnectorThatCannotStartIsTriedAgain) {
  auto passes = std::make_shared<std::atomic<int>>(0);
  start({"vts_key1", "https://books.example/", 9000}, [passes, dir = dir_](const SyncConfig& c) -> SyncLaunch {
    ++*passes;
    return SyncLaunchNow{ConnectorCommand{dir / "missing-engine", {"--tally-connector"}}, c.server};
  });
  ASSERT_TRUE(wait_until([&] { return *passes >= 2; }, 20s));
  const json last = status()["lastEvent"];
  EXPECT_EQ(last["reason"], "connector-failed");
  EXPECT_EQ(last["message"], "Could not start sending to Tally: No such file or directory");
}

TEST(RecordEvent, KeepsFiftyAndDropsOlderGenerations) {
  Sync sync;
  sync.state.generation = 4;
  for (int i = 0; i < 120; ++i) record_sync_event(sync, 4, json{{"event", "row"}, {"n", i}});
  record_sync_event(sync, 3, json{{"event", "late"}});
  const json s = build_sync_status(sync);
  ASSERT_EQ(s["recent"].size(), 50u);
  EXPECT_EQ(s["recent"][0]["n"], 70);
  EXPECT_EQ(s["lastEvent"]["n"], 119);
}

TEST(RecordEvent, CoalescesOnlyLikeWaitingAndIdleRuns) {
  struct Case {
    const char* name;
    std::vector<json> in;
    size_t kept;
  } cases[] = {
      {"idle_twice", {{{"event", "idle"}}, {{"event", "idle"}}}, 1},
      {"idle_reasons", {{{"event", "idle"}, {"reason", "a"}}, {{"event", "idle"}, {"reason", "b"}}}, 2},
      {"idle_null_reason", {{{"event", "idle"}, {"reason", nullptr}}, {{"event", "idle"}}}, 1},
      {"waiting_other_message", {{{"event", "waiting"}, {"message", "x"}}, {{"event", "waiting"}, {"message", "y"}}}, 1},
      {"waiting_after_log", {{{"event", "log"}}, {{"event", "waiting"}}}, 2},
      {"idle_after_waiting", {{{"event", "waiting"}}, {{"event", "idle"}}}, 2},
      {"other_kinds", {{{"event", "row"}}, {{"event", "row"}}}, 2},
      {"log_then_log", {{{"event", "log"}, {"text", "a"}}, {{"event", "log"}, {"text", "a"}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sync sync;
    for (const auto& e : c.in) record_sync_event(sync, 0, e);
    EXPECT_EQ(sync.state.events.size(), c.kept);
    EXPECT_EQ(sync.state.events.back()["event"], c.in.back()["event"]);
  }
}

TEST(WaitForChange, AnswersWhetherTheTimeRanOut) {
  Sync sync;
  EXPECT_TRUE(wait_for_sync_change(sync, 0, 0s));
  EXPECT_FALSE(wait_for_sync_change(sync, 1, 3600s));  // already changed
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop_sync(sync, false);
  });
  EXPECT_FALSE(wait_for_sync_change(sync, 0, 3600s));
  stopper.join();
}

TEST(RewriteServer, OnlyPlainHttpLoopbackIsRewrittenOrWaits) {
  struct Case {
    std::string server;
    std::optional<std::string> base;
    bool expected;
    std::optional<std::string> answer;  // nullopt: Waiting
  } cases[] = {
      {"http://localhost:3000/x", "http://127.0.0.1:5555/", true, "http://127.0.0.1:5555/api"},
      {"http://LOCALHOST:3000", "http://127.0.0.1:5555///", false, "http://127.0.0.1:5555/api"},
      {"http://127.1:3000/", std::nullopt, true, std::nullopt},
      {"http://[0:0:0:0:0:0:0:1]/", std::nullopt, true, std::nullopt},
      {"http://localhost:3000/", std::nullopt, false, "http://localhost:3000/"},
      {"https://127.0.0.1/", "http://127.0.0.1:5555/", true, "https://127.0.0.1/"},
      {"http://127.0.0.2/", std::nullopt, true, "http://127.0.0.2/"},
      {"http://books.example/", "http://127.0.0.1:5555/", true, "http://books.example/"},
      {"not a url", std::nullopt, true, "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto got = rewrite_sync_server(c.server, c.base, c.expected);
    if (!c.answer) {
      EXPECT_TRUE(std::holds_alternative<SyncWaiting>(got));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), *c.answer);
    }
  }
}

}  // namespace
}  // namespace vantiro::tally
