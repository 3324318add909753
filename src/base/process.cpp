#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>

extern char** environ;

namespace vantiro {

namespace {

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// posix_spawn attributes and file actions, released in every case.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false, attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> out;
  if (command.inherit_env) {
    std::map<std::string, std::string, std::less<>> overrides;
    for (const auto& [name, value] : command.env) overrides[name] = value;
    for (const auto& name : command.drop_env) overrides.emplace(name, std::string());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      if (!overrides.contains(name)) out.emplace_back(entry);
    }
  }
  // Later entries replace earlier ones of the same name, in the position of the first.
  std::map<std::string, size_t, std::less<>> index;
  for (const auto& [name, value] : command.env) {
    std::string entry = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(name, out.size());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  pid_ = -1;
  status_.reset();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return fail(errno_text(ECHILD));
  if (status_) return status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(errno_text(errno));
  if (got == 0) return std::optional<ExitStatus>();
  status_ = decode(raw);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return fail(errno_text(ECHILD));
  if (status_) return *status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(errno_text(errno));
  status_ = decode(raw);
  return *status_;
}

Status Child::kill() { return signal(SIGKILL); }

Status Child::signal(int signo) {
  if (pid_ <= 0) return fail(errno_text(ESRCH));
  if (status_) return {};
  if (::kill(pid_, signo) != 0) return fail(errno_text(errno));
  return {};
}

pid_t Child::detach() {
  pid_t pid = std::exchange(pid_, -1);
  status_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  return pid;
}

namespace {

// What the child's standard stream `target` (0, 1 or 2) is connected to. A pipe's far end goes
// to `parent_end`; the descriptors the child is given are kept in `child_ends` until the child
// has started, then closed in this process.
Status add_stream(SpawnSetup& setup, int target, const Stdio& stdio, UniqueFd& parent_end,
                  std::vector<UniqueFd>& child_ends) {
  int source = -1;
  switch (stdio.kind) {
    case Stdio::Kind::Inherit:
      return {};
    case Stdio::Kind::Discard: {
      int rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0);
      if (rc != 0) return fail(errno_text(rc));
      return {};
    }
    case Stdio::Kind::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      if (target == 0) {
        source = read_end.get();
        child_ends.push_back(std::move(read_end));
        parent_end = std::move(write_end);
      } else {
        source = write_end.get();
        child_ends.push_back(std::move(write_end));
        parent_end = std::move(read_end);
      }
      break;
    }
    case Stdio::Kind::Fd: {
      // A descriptor already at the target number would keep its close-on-exec flag
      // through dup2 (a no-op); a fresh duplicate avoids that case altogether.
      int dup = ::fcntl(stdio.fd, F_DUPFD_CLOEXEC, 3);
      if (dup < 0) return fail(errno_text(errno));
      source = dup;
      child_ends.emplace_back(dup);
      break;
    }
  }
  if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, source, target); rc != 0)
    return fail(errno_text(rc));
  return {};
}

// The child starts with no blocked signals and the usual dispositions, even when this
// process ignores SIGPIPE or blocks signals on the calling thread.
void add_signal_defaults(SpawnSetup& setup) {
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Texts as the null-terminated array of C strings that exec takes; the pointers point into
// `texts`, so the list stays where it was made.
struct CStringList {
  explicit CStringList(std::vector<std::string> from) : texts(std::move(from)) {
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
  }
  CStringList(const CStringList&) = delete;
  CStringList& operator=(const CStringList&) = delete;

  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

std::vector<std::string> argument_texts(const Command& command) {
  std::vector<std::string> out;
  out.push_back(command.argv0.value_or(command.program.string()));
  out.insert(out.end(), command.args.begin(), command.args.end());
  return out;
}

}  // namespace

Result<Child> spawn(const Command& command) {
  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(errno_text(rc));
  setup.actions_ok = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return fail(errno_text(rc));
  setup.attr_ok = true;

  Child child;
  // The child's ends of pipes and duplicates; closed in the parent when spawn() answers.
  std::vector<UniqueFd> child_ends;
  const Stdio* streams[3] = {&command.in, &command.out, &command.err};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int target = 0; target < 3; ++target) {
    if (auto added = add_stream(setup, target, *streams[target], *parent_ends[target], child_ends); !added)
      return fail(added.error());
  }
  // Nothing but the three streams reaches the child, whatever other code left inheritable.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0)
    return fail(errno_text(rc));
  if (command.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str()); rc != 0)
      return fail(errno_text(rc));
  }
  add_signal_defaults(setup);

  CStringList argv(argument_texts(command));
  CStringList envp(build_environment(command));

  // glibc's posix_spawn reports a failed exec as its own answer (it runs the child on a
  // vfork-style clone and passes the errno back), so no extra status pipe is needed.
  pid_t pid = -1;
  const std::string program = command.program.string();
  char* const* args = argv.pointers.data();
  int rc = command.search_path
               ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args, envp.pointers.data())
               : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, args, envp.pointers.data());
  if (rc != 0) return fail(errno_text(rc));
  child.pid_ = pid;
  return child;
}

namespace {

// Keeps SIGPIPE away from this thread while it writes into a pipe whose reader may be
// gone; the failed write then answers EPIPE instead of ending the process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (was_blocked_) return;
    sigset_t set, pending;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      sigtimedwait(&set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_blocked_ = false;
};

}  // namespace

Result<Communication> communicate(Child& child, std::string_view input) {
  Communication result;
  std::optional<std::string> write_error;
  SigpipeBlock sigpipe_block;

  UniqueFd& in = child.stdin_pipe();
  if (in) {
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags | O_NONBLOCK);
    if (input.empty()) in.reset();
  }
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (in) { in_slot = n; fds[n++] = {in.get(), POLLOUT, 0}; }
    if (child.stdout_pipe()) { out_slot = n; fds[n++] = {child.stdout_pipe().get(), POLLIN, 0}; }
    if (child.stderr_pipe()) { err_slot = n; fds[n++] = {child.stderr_pipe().get(), POLLIN, 0}; }
    if (n == 0) break;
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      (void)child.wait();
      return fail(errno_text(err));
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t w = ::write(in.get(), input.data(), input.size());
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        write_error = errno_text(errno);
        in.reset();
      } else if (w > 0) {
        input.remove_prefix(static_cast<size_t>(w));
        if (input.empty()) in.reset();
      }
    }
    auto drain = [](pollfd& p, UniqueFd& fd, std::string& sink) {
      if (p.revents == 0) return;
      char buffer[16384];
      ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
      if (r > 0) {
        sink.append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    if (out_slot >= 0) drain(fds[out_slot], child.stdout_pipe(), result.out);
    if (err_slot >= 0) drain(fds[err_slot], child.stderr_pipe(), result.err);
  }
  auto status = child.wait();
  if (write_error) return fail(*write_error);
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

Result<Communication> run_to_end(Command command, std::string_view input) {
  command.out = Stdio::pipe();
  command.err = Stdio::pipe();
  auto child = spawn(command);
  if (!child) return fail(child.error());
  return communicate(*child, input);
}

}  // namespace vantiro
