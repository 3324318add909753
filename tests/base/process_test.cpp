/*
 * Tests spawning child processes by running a helper program named by VANTIRO_CHILD_TOOL, whose
 * first argument tells it what to do: print its arguments, argv[0], environment, working folder or
 * open descriptors, exit, sleep or copy its input. tool() builds such a Command, and run_out()
 * runs it to its end and returns its standard output, or an empty string after a failed
 * expectation. The tests cover argument passing, start failures, exit codes and signals,
 * environment rules, working folder and path search, streams and pipes, descriptor inheritance and
 * the Child handle's lifetime.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "fixtures.h"

namespace vantiro {
namespace {

namespace fs = std::filesystem;

Command tool(std::vector<std::string> args) {
  return Command{.program = VANTIRO_CHILD_TOOL, .args = std::move(args)};
}

std::string run_out(Command c) {
  auto r = run_to_end(std::move(c));
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? r->out : "";
}

TEST(Spawn, PassesArgumentsExactlyWithoutAShell) {
  // The helper ends each argument with a NUL byte, so the empty argument shows as a lone NUL and
  // shell characters come back unexpanded.
  const std::vector<std::string> args = {"two words", "", "$HOME", "'quoted'", "a;b|c", "*"};
  std::vector<std::string> full = {"args"};
  full.insert(full.end(), args.begin(), args.end());
  std::string out = run_out(tool(full));
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(out, expected);
}

// argv[0] is the program path unless another is given; the program run is the path either way.
TEST(Spawn, TheChildsArgv0IsTheProgramPathOrTheOneGiven) {
  struct Case {
    std::optional<std::string> argv0;
    std::string seen;
  } cases[] = {
      {std::nullopt, VANTIRO_CHILD_TOOL},
      {"vantiro", "vantiro"},
      {"/usr/bin/somewhere-else", "/usr/bin/somewhere-else"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Command command = tool({"argv0"});
    command.argv0 = c.argv0;
    EXPECT_EQ(run_out(command), c.seen) << c.argv0.value_or("(unset)");
  }
}

TEST(Spawn, ProgramThatCannotRunIsAnErrorValue) {
  auto missing = spawn(Command{.program = "/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  vantiro::testing::TempDir dir("vantiro-proc", "/tmp");
  fs::path plain = dir / "not-executable";
  // Mode 0644 leaves the script without execute permission, so the start fails with EACCES despite
  // its #! line.
  ASSERT_TRUE(write_file(plain, "#!/bin/sh\n", 0644));
  auto denied = spawn(Command{.program = plain});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied");
}

TEST(Spawn, ExitCodesAndSignals) {
  auto seven = run_to_end(tool({"exit", "7"}));
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->status.code, 7);
  EXPECT_FALSE(seven->status.success());

  auto sleeper = spawn(tool({"sleep", "30"}));
  ASSERT_TRUE(sleeper);
  // try_wait succeeds with an empty optional while the child still runs.
  auto early = sleeper->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(sleeper->kill());
  auto ended = sleeper->wait();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->code.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(ended->code_or_minus_one(), -1);
  // Once reaped, the handle keeps answering the same status and sends no more signals.
  EXPECT_TRUE(sleeper->kill());
  auto again = sleeper->try_wait();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->signal, SIGKILL);
}

TEST(Spawn, EnvironmentInheritedWithAdditionsOrGivenWhole) {
  ::setenv("VANTIRO_T_KEEP", "kept", 1);
  ::setenv("VANTIRO_T_REPLACE", "old", 1);
  Command c = tool({"env", "VANTIRO_T_KEEP", "VANTIRO_T_REPLACE", "VANTIRO_T_NEW", "VANTIRO_T_EMPTY"});
  // VANTIRO_T_NEW is given twice and the later value wins; VANTIRO_T_EMPTY is set to an empty
  // string, not left unset.
  c.env = {{"VANTIRO_T_REPLACE", "new"}, {"VANTIRO_T_NEW", "first"}, {"VANTIRO_T_NEW", "second"},
           {"VANTIRO_T_EMPTY", ""}};
  EXPECT_EQ(run_out(c),
            "VANTIRO_T_KEEP=kept\nVANTIRO_T_REPLACE=new\nVANTIRO_T_NEW=second\nVANTIRO_T_EMPTY=\n");

  Command whole = tool({"env", "VANTIRO_T_KEEP", "ONLY"});
  whole.inherit_env = false;
  whole.env = {{"ONLY", "this"}};
  EXPECT_EQ(run_out(whole), "VANTIRO_T_KEEP unset\nONLY=this\n");
  Command count = tool({"envcount"});
  count.inherit_env = false;
  count.env = {{"A", "1"}, {"B", "2"}};
  // With inheritance off, the child's environment holds exactly the two given names.
  EXPECT_EQ(run_out(count), "2\n");

  // Names dropped from the inherited environment; one given again gets the given value.
  Command dropped = tool({"env", "VANTIRO_T_KEEP", "VANTIRO_T_REPLACE"});
  dropped.drop_env = {"VANTIRO_T_KEEP", "VANTIRO_T_REPLACE"};
  dropped.env = {{"VANTIRO_T_REPLACE", "given"}};
  EXPECT_EQ(run_out(dropped), "VANTIRO_T_KEEP unset\nVANTIRO_T_REPLACE=given\n");
  ::unsetenv("VANTIRO_T_KEEP");
  ::unsetenv("VANTIRO_T_REPLACE");
}

TEST(Spawn, WorkingFolderAndSearchPath) {
  Command c = tool({"cwd"});
  c.cwd = "/usr";
  EXPECT_EQ(run_out(c), "/usr\n");

  Command missing_cwd = tool({"cwd"});
  missing_cwd.cwd = "/nonexistent/folder";
  // A working folder that does not exist makes spawn itself fail.
  EXPECT_FALSE(spawn(missing_cwd));

  auto t = run_to_end(Command{.program = "true", .search_path = true});
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(t->status.success());
  EXPECT_FALSE(spawn(Command{.program = "true"}));  // no lookup unless asked
}

TEST(Spawn, OnlyTheThreeStreamsReachTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // The descriptor opened above is still open here, yet the child sees only 0, 1 and 2.
  EXPECT_EQ(run_out(tool({"fds"})), "0\n1\n2\n");
  ::close(leaked);
}

TEST(Spawn, DiscardedAndPipedStreams) {
  Command c = tool({"out-err", "O", "E"});
  c.out = Stdio::discard();
  c.err = Stdio::pipe();
  auto child = spawn(c);
  ASSERT_TRUE(child);
  // Only a piped stream has a pipe handle, so a discarded stdout gives none.
  EXPECT_FALSE(child->stdout_pipe());
  auto done = communicate(*child);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "");
  EXPECT_EQ(done->err, "E");
}

TEST(Spawn, LargeInputAndOutputThroughPipesDoNotDeadlock) {
  // 3 MiB exceeds a pipe's buffer, so this passes only if run_to_end feeds input while it drains
  // output; i * 131 + 7 makes the data binary, NULs included.
  std::string input(3 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 + 7);
  Command c = tool({"cat"});
  c.in = Stdio::pipe();
  auto r = run_to_end(c, input);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  // EXPECT_TRUE on == keeps a mismatch from printing both 3 MiB strings.
  EXPECT_TRUE(r->out == input);
}

TEST(Spawn, WriteToAChildThatStoppedReadingFailsWithoutKillingUs) {
  Command c = tool({"exit", "0"});
  c.in = Stdio::pipe();
  // The child exits without reading, so writing 1 MiB fails with EPIPE instead of a SIGPIPE ending
  // the test process.
  auto r = run_to_end(c, std::string(1 << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe");
}

TEST(Spawn, TwoHandlesOnOneLogKeepTheOrderWritten) {
  vantiro::testing::TempDir dir("vantiro-proc", "/tmp");
  fs::path log = dir / "child.log";
  ASSERT_TRUE(write_file(log, "before\n"));
  auto first = open_file(log, O_WRONLY | O_APPEND);
  ASSERT_TRUE(first);
  // The duplicate shares the open file and its append flag, so both child streams append to one
  // log after "before".
  UniqueFd second(::fcntl(first->get(), F_DUPFD_CLOEXEC, 0));
  Command c = tool({"out-err", "out\n", "err\n"});
  c.out = Stdio::from_fd(first->get());
  c.err = Stdio::from_fd(second.get());
  auto child = spawn(c);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(*read_file(log), "before\nout\nerr\nout\n");
}

bool pid_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Child, DestructorKillsAndReapsButDetachLetsItRun) {
  pid_t pid;
  {
    auto child = spawn(tool({"sleep", "30"}));
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(pid_exists(pid));
  }
  EXPECT_FALSE(pid_exists(pid));  // killed and reaped: not even a zombie is left

  auto child = spawn(tool({"sleep", "30"}));
  ASSERT_TRUE(child);
  Child moved = std::move(*child);
  EXPECT_FALSE(child->running());
  // detach hands back the pid and leaves the process running, so the test kills and reaps it
  // itself.
  pid_t detached = moved.detach();
  EXPECT_FALSE(moved.running());
  EXPECT_TRUE(pid_exists(detached));
  ::kill(detached, SIGKILL);
  int raw;
  EXPECT_EQ(::waitpid(detached, &raw, 0), detached);
}

TEST(Child, SpawnsFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each call's argument is unique, e.g. t = 3, i = 4 gives "304", so output crossed between
        // threads would not match; all 8 × 10 runs must succeed.
        auto r = run_to_end(tool({"args", std::to_string(t * 100 + i)}));
        if (r && r->out == std::to_string(t * 100 + i) + '\0') ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace vantiro
