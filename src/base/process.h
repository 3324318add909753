#pragma once
// Child processes: started from a program path and an explicit argument list (never through
// a shell), with each standard stream chosen by the caller, owned by a move-only handle.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace vantiro {

// What one standard stream of the child is connected to.
struct Stdio {
  enum class Kind { Inherit, Discard, Pipe, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd only; borrowed: it must stay open until spawn() answers

  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio discard() { return {Kind::Discard, -1}; }   // /dev/null
  static Stdio pipe() { return {Kind::Pipe, -1}; }         // the parent gets the other end
  static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

using EnvEntry = std::pair<std::string, std::string>;

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // after argv[0]
  // The child's argv[0]; the program path itself when unset. A copy of this program started
  // again keeps the argv[0] it was started with.
  std::optional<std::string> argv0;
  // Look the program up in the search path when it has no "/" in it (this process's PATH,
  // not one given in `env`).
  bool search_path = false;
  std::optional<std::filesystem::path> cwd;
  // With inherit_env the child gets this process's environment with `env` laid over it
  // (a name given again replaces the inherited value; within `env` the later entry wins);
  // without it, `env` is the child's whole environment.
  bool inherit_env = true;
  std::vector<EnvEntry> env;
  // Names left out of the inherited environment (a name also given in `env` gets that value).
  std::vector<std::string> drop_env;
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
};

struct ExitStatus {
  std::optional<int> code;  // set when the child exited
  int signal = 0;           // set when a signal ended it
  bool success() const { return code == 0; }
  // The exit code, or -1 when a signal ended the child.
  int code_or_minus_one() const { return code.value_or(-1); }
};

// A started child process.
//
// Destructor policy: a Child that still owns an unreaped process kills it (SIGKILL) and
// reaps it. A child outliving its handle by accident (an early return, an exception) would
// otherwise keep running unsupervised or stay a zombie; every caller that means to let a
// process run on must say so with detach(). Reaping is tracked, so kill() and signal() on
// a child that has already been waited for do nothing, and never hit a reused pid.
//
// One Child is used by one thread at a time; owners that share one guard it with a lock.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // True while it owns a process that has not been reaped.
  bool running() const { return pid_ > 0 && !status_; }

  // Without waiting: nothing while the child runs, its status once it has ended.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits without a time limit. A child already reaped answers its stored status.
  Result<ExitStatus> wait();
  // SIGKILL. Does nothing once the child has been reaped.
  Status kill();
  Status signal(int signo);
  // Lets the process run on unowned; answers its pid. The handle is empty afterwards.
  pid_t detach();

  // The parent's ends of the pipes asked for (invalid for streams that are not pipes).
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

 private:
  friend Result<Child> spawn(const Command& command);
  void kill_and_reap();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts the command. A program that cannot be executed (missing, not executable) is an
// error with the system error's text; the child then never ran.
Result<Child> spawn(const Command& command);

struct Communication {
  ExitStatus status;
  std::string out;  // empty unless stdout was a pipe
  std::string err;  // empty unless stderr was a pipe
};

// Writes `input` into the child's stdin pipe (when it has one) and closes it, collects its
// stdout and stderr pipes until they end, and waits for the child. A child that closes its
// stdin early makes the write fail with the system error's text ("Broken pipe"); the child
// is then still waited for.
Result<Communication> communicate(Child& child, std::string_view input = {});

// Starts the command with stdout and stderr as pipes (the caller's choice of stdin is kept,
// except that a Pipe receives `input`), and runs it to its end.
Result<Communication> run_to_end(Command command, std::string_view input = {});

}  // namespace vantiro
