// Runs one test program and makes sure that nothing it started outlives it.
//
//   vantiro-test-guard PROGRAM [ARGS...]
//
// ctest starts every test through this guard. The guard is a child subreaper, so whatever the
// test leaves behind (a database server of a test that aborted in a sanitizer report, a web
// process, an X server of a fixture whose destructor never ran) becomes the guard's child once
// its own parent is gone. When the test program has ended, the guard names each process still
// running on standard error, kills it and reaps it, then exits with the test's status (a test
// ended by a signal ends the guard by the same signal). When ctest stops a test that ran past
// its time, it kills the guard's whole tree, which holds the leftovers too.
//
// With VANTIRO_TEST_CPU_RECORD set to a file, the guard appends one line to it per test: the
// CPU seconds (user and system) of everything the test ran and reaped, its wall-clock
// seconds and the test's command line (scripts/ci-time.sh names the costliest tests from it).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

pid_t test_pid = -1;

// A stop asked of the guard (ctest's interrupt, a terminal's Ctrl-C) goes to the test.
void forward(int signo) {
  if (test_pid > 0) ::kill(test_pid, signo);
}

// The whole of a small /proc file; empty when the process is gone (reads of a vanished
// process fail with ESRCH, which a file stream would throw for).
std::string proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string command_line(pid_t pid) {
  std::string text = proc_file(pid, "cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.size() > 200 ? text.substr(0, 200) + "..." : text;
}

// The processes whose parent is this one (the leftovers reparented to it included).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    const std::string stat = proc_file(static_cast<pid_t>(pid), "stat");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// One line for VANTIRO_TEST_CPU_RECORD, written at once so that tests ending together do not
// mix their lines.
void record_cost(std::chrono::steady_clock::time_point started, int argc, char** argv) {
  const char* record = std::getenv("VANTIRO_TEST_CPU_RECORD");
  if (record == nullptr || *record == '\0') return;
  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) return;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char head[64];
  std::snprintf(head, sizeof head, "%.1f %.1f", cpu, wall);
  std::string line = head;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  line += '\n';
  int fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void reap_without_waiting() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "vantiro-test-guard: cannot become a subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  const pid_t guard = ::getpid();
  const auto started = std::chrono::steady_clock::now();
  test_pid = ::fork();
  if (test_pid < 0) {
    std::fprintf(stderr, "vantiro-test-guard: cannot fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (test_pid == 0) {
    // The test does not outlive a guard killed outright.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) _exit(127);
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "vantiro-test-guard: cannot run %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  struct sigaction sa {};
  sa.sa_handler = forward;
  ::sigemptyset(&sa.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signo, &sa, nullptr);

  // Waits for the test; leftovers reparented meanwhile are reaped as they end.
  int status = 0;
  while (true) {
    int raw = 0;
    pid_t got = ::waitpid(-1, &raw, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "vantiro-test-guard: lost the test process: %s\n", std::strerror(errno));
      return 2;
    }
    if (got == test_pid) {
      status = raw;
      break;
    }
  }

  // Everything still running was started by the test and is ended now; a killed process's
  // own children are reparented here and go in the next round.
  for (int round = 0; round < 100; ++round) {
    reap_without_waiting();
    std::vector<pid_t> left = children();
    if (left.empty()) break;
    for (pid_t pid : left) {
      std::fprintf(stderr, "vantiro-test-guard: killed pid %d left running by the test: %s\n", pid,
                   command_line(pid).c_str());
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : left) ::waitpid(pid, nullptr, 0);
  }

  record_cost(started, argc, argv);
  if (WIFSIGNALED(status)) {
    int signo = WTERMSIG(status);
    ::signal(signo, SIG_DFL);
    ::prctl(PR_SET_DUMPABLE, 0);  // the test already wrote whatever its end produced
    ::raise(signo);
    return 128 + signo;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
