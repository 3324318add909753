/*
 * Helpers for end-to-end runs of the built program. Child starts a process in a process group of
 * its own and later ends and reaps the whole group; run_capture runs a command to its end and
 * answers its standard output. Display starts an Xvfb server on a free display, Server serves
 * pages on loopback and records every request and each /report query under one mutex, and App
 * builds a private folder tree whose default applications write to record.txt, then launches and
 * drives the program with xdotool. start_file_manager must run before launch, since env() reads
 * the bus address at launch time.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

extern char** environ;

namespace vantiro::e2e {

namespace {

// The pointers point into v's own strings and end with the null that argv and envp need, so the
// result is valid only while v lives unchanged.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Parent folders are made first, so a nested path such as data/applications/x.desktop is written
// in one call.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Empty lines are dropped, so a trailing newline or blank line never counts as a record or a
// window id.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The condition is checked before the deadline, so one already true answers true even for a zero
// limit; otherwise it sleeps 50 ms between checks and may run past the limit by one sleep plus one
// check.
template <class Pred>
bool poll_until(Pred done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

// The child reads /dev/null, inherits stdout and stderr, and sees exactly env and nothing of the
// test's own environment; if spawning fails, pid_ is -1, which running() and stop() treat as no
// child.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto a = c_strings(argv);
  auto e = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the program's helper processes end with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is why stop() can signal the whole group as
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  if (::posix_spawnp(&pid_, a[0], &actions, &attr, a.data(), e.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() { stop(); }

// Reaps without blocking; once a status is stored, later calls answer from status_, so the pid is
// never waited on twice. Only a return equal to pid_ counts as ended.
bool Child::running() {
  if (pid_ < 0 || status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

// Answers the raw wait status, not an exit code, or nullopt when the child still runs after the
// limit.
std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (poll_until([&] { return !running(); }, limit)) return status_;
  return std::nullopt;
}

// SIGTERM goes to the whole group with five seconds of grace, then SIGKILL and a blocking wait so
// the child is reaped.
void Child::stop() {
  if (pid_ < 0) return;
  if (running()) {
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(5s)) {
      ::kill(-pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
    }
  }
  // Helper processes left in the group (the web engine's) go too.
  ::kill(-pid_, SIGKILL);
  // Clearing the pid makes a second stop(), such as the destructor's after an explicit stop, do
  // nothing.
  pid_ = -1;
}

// Standard output goes into a pipe and standard error to /dev/null; spawn failure answers empty
// text, and the exit status is discarded.
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  auto a = c_strings(argv);
  auto e = c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The child closes its copy of the read end, so only the parent reads.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is already closed, so read returns 0 once the child and anything that
  // inherited the pipe have closed it.
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  ::close(fds[0]);
  return out;
}

// Tries up to 20 random display numbers between 200 and 499, skipping any whose socket or lock
// file exists; ok_ is set only when the server made its socket and is still running, and a failed
// attempt stops its server before the next try.
Display::Display() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(200, 499);
  for (int attempt = 0; attempt < 20 && !ok_; ++attempt) {
    int n = pick(gen);
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (fs::exists(socket) || fs::exists(lock)) continue;
    name_ = ":" + std::to_string(n);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    server_ = Child({"Xvfb", name_, "-screen", "0", "1920x1200x24", "-nolisten", "tcp"}, env);
    bool up = poll_until([&] { return fs::exists(socket) || !server_.running(); }, 10s);
    ok_ = up && server_.running();
    if (!ok_) server_.stop();
  }
}

// The logger runs after each handled request on the server thread; the query is rebuilt from
// params, with a key alone when its value is empty, so a POST to "/report?answer=done" is recorded
// as that request and as the report "answer=done". Waiters are notified after the lock is
// released.
Server::Server() {
  http_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::string path = req.path;
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + (v.empty() ? "" : "=" + v);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(query.empty() ? path : path + "?" + query);
      if (path == "/report") reports_.push_back(query);
    }
    changed_.notify_all();
  });
  http_.Get("/report", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content("ok", "text/plain");
  });
  // Binding before the thread starts means port_ is known when the constructor returns.
  port_ = http_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { http_.listen_after_bind(); });
}

Server::~Server() {
  http_.stop();
  if (thread_.joinable()) thread_.join();
}

// The page is served with no-store, so each reload reaches the server and is counted.
void Server::page(const std::string& path, std::string html) {
  http_.Get(path, [html = std::move(html)](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
  });
}

std::vector<std::string> Server::reports() {
  std::lock_guard lock(mutex_);
  return reports_;
}

// The predicate is checked before waiting, so a report recorded earlier answers true at once; only
// an exact match of the query counts.
bool Server::wait_report(const std::string& report, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& r : reports_) {
      if (r == report) return true;
    }
    return false;
  });
}

std::vector<std::string> Server::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Only the exact path or the path followed by "?" counts, so "/a" never counts "/ab".
int Server::count_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& r : requests_) {
    if (r == path || r.starts_with(path + "?")) ++n;
  }
  return n;
}

bool Server::wait_path_count(const std::string& path, int n, std::chrono::milliseconds limit) {
  return poll_until([&] { return count_path(path) >= n; }, limit);
}

// mkdtemp gives a unique folder, and nothing later works without it, hence the abort; the runtime
// folder is then narrowed to owner-only access.
App::App(const Display& display) : display_(display.name()) {
  char tmpl[] = "/tmp/vantiro-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  root_ = tmpl;
  for (const char* d : {"runtime", "data", "config", "home", "tmp", "cache", "appdata"}) {
    fs::create_directories(root_ / d);
  }
  fs::permissions(root_ / "runtime", fs::perms::owner_all);

  // The recording default applications, through the desktop's own configuration files, so
  // that the program's launches go the real way through GIO.
  std::string recorder = std::string(VANTIRO_SOURCE_DIR) + "/tests/fixtures/record-open.sh";
  std::string record = (root_ / "record.txt").string();
  struct Handler {
    const char* id;
    const char* role;
    const char* code;
    std::vector<const char*> types;
  };
  // Each handler's desktop file runs the recorder with the record file, its role, then %u for a
  // URL or %f for a local file.
  const Handler handlers[] = {
      {"vantiro-test-browser", "browser", "%u", {"x-scheme-handler/http", "x-scheme-handler/https"}},
      {"vantiro-test-mail", "mail", "%u", {"x-scheme-handler/mailto", "x-scheme-handler/tel"}},
      {"vantiro-test-pdf", "pdf", "%f", {"application/pdf"}},
      {"vantiro-test-folder", "folder", "%u", {"inode/directory"}},
      {"vantiro-test-other", "other", "%f",
       {"application/x-shellscript", "text/x-sh", "application/x-desktop", "text/plain", "application/octet-stream",
        "application/x-executable", "x-scheme-handler/smb", "x-scheme-handler/data",
        "x-scheme-handler/javascript"}},
  };
  // mimeapps.list maps each type to its handler's desktop file, so GIO picks the recorders as
  // default applications.
  std::string mimeapps = "[Default Applications]\n";
  for (const auto& h : handlers) {
    std::string types;
    for (const char* t : h.types) {
      types += std::string(t) + ";";
      mimeapps += std::string(t) + "=" + h.id + ".desktop\n";
    }
    // For the pdf handler this gives "Exec=<recorder> <root>/record.txt pdf %f" and
    // "MimeType=application/pdf;".
    write_file(root_ / "data" / "applications" / (std::string(h.id) + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=" + std::string(h.id) + "\nExec=" + recorder + " " + record +
                   " " + h.role + " " + h.code + "\nMimeType=" + types + "\nNoDisplay=true\n");
  }
  write_file(root_ / "config" / "mimeapps.list", mimeapps);
}

// The program stops before the file manager and the bus it may still use; remove_all takes an
// error_code so a failure cannot throw from the destructor.
App::~App() {
  child_.stop();
  file_manager_.stop();
  bus_.stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// The environment is built from scratch: only PATH and sanitizer options come from the test's own,
// and every XDG folder, HOME and TMPDIR points into the root.
std::vector<std::string> App::env(const std::string& url) const {
  std::vector<std::string> e = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "DISPLAY=" + display_,
      "GDK_BACKEND=x11",
      "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_CACHE_HOME=" + (root_ / "cache").string(),
      "HOME=" + (root_ / "home").string(),
      "TMPDIR=" + (root_ / "tmp").string(),
      // No session bus: nothing is autolaunched, and the file manager's interface is absent,
      // so revealing a file falls back to opening its folder.
      "DBUS_SESSION_BUS_ADDRESS=" + (bus_address_.empty() ? "unix:path=" + (root_ / "no-bus").string() : bus_address_),
      "NO_AT_BRIDGE=1",
      "LANG=C.UTF-8",
      "VANTIRO_APP_DATA=" + (root_ / "appdata").string(),
      "VANTIRO_LOCAL=0",
      "VANTIRO_URL=" + url,
      "VANTIRO_TEST_UPDATE_ENDPOINTS=",  // no background update check
  };
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) e.push_back(std::string(pass) + "=" + v);
  }
  return e;
}

// Starts a session bus on a socket under the root, waits for that socket, then starts the fake
// file manager on that bus and waits until it records "owned".
bool App::start_file_manager() {
  fs::path socket = root_ / "bus";
  write_file(root_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" + socket.string() + "</listen>"
             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string()};
  bus_ = Child({"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork"}, env);
  // Fails when the socket did not appear within ten seconds or the daemon has exited.
  if (!poll_until([&] { return fs::exists(socket) || !bus_.running(); }, 10s) || !bus_.running()) return false;
  bus_address_ = "unix:path=" + socket.string();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  file_manager_ = Child({std::string(VANTIRO_FAKE_FILE_MANAGER), (root_ / "record.txt").string()}, env);
  return wait_record([](const std::vector<std::string>& r) {
    return std::find(r.begin(), r.end(), "owned") != r.end();
  });
}

// The environment, including any bus address, is taken at this call.
void App::launch(const std::string& url) {
  std::string binary = std::string(VANTIRO_BINARY_DIR) + "/vantiro";
  child_ = Child({binary}, env(url));
}

// A missing record file reads as empty text, so this answers an empty list before the first launch
// is recorded.
std::vector<std::string> App::records() const { return lines(read_file(root_ / "record.txt")); }

bool App::wait_record(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds limit) const {
  return poll_until([&] { return done(records()); }, limit);
}

std::vector<std::string> App::windows() const {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display_};
  // The program is alone on its display: every mapped child of the root window is one of its
  // top-level windows (its leader and helper windows stay unmapped).
  std::vector<std::string> out;
  for (const auto& line : lines(run_capture({"xwininfo", "-root", "-children"}, env))) {
    // Children of the root are listed indented with their "0x" id; the id runs from column 5 up to
    // the next space.
    if (!line.starts_with("     0x")) continue;
    std::string id = line.substr(5, line.find(' ', 5) - 5);
    std::string info = run_capture({"xwininfo", "-id", id}, env);
    if (info.find("Map State: IsViewable") != std::string::npos) out.push_back(id);
  }
  return out;
}

// The first id found is cached; if no visible window titled exactly "Vantiro" appears within
// kPatience, this answers empty and the next call searches again.
std::string App::main_window() {
  if (!window_.empty()) return window_;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display_};
  poll_until(
      [&] {
        auto found = lines(run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Vantiro$"}, env));
        if (found.empty()) return false;
        window_ = found.front();
        return true;
      },
      kPatience);
  return window_;
}

void App::xdo(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  run_capture(argv, {"PATH=/usr/bin:/bin", "DISPLAY=" + display_});
}

// The pointer moves relative to the window; held keys go down before the click and up after it, in
// the same order.
void App::click(int x, int y, int button, const std::vector<std::string>& held) {
  std::string w = main_window();
  xdo({"mousemove", "--window", w, std::to_string(x), std::to_string(y)});
  // Held keys reach the page as key events only while the window has the keyboard focus.
  if (!held.empty()) xdo({"windowfocus", "--sync", w});
  for (const auto& k : held) xdo({"keydown", k});
  xdo({"click", std::to_string(button)});
  for (const auto& k : held) xdo({"keyup", k});
}

void App::key(const std::string& combo) {
  std::string w = main_window();
  xdo({"windowfocus", "--sync", w});
  // --clearmodifiers stops modifiers still held from earlier key presses from changing the
  // combination.
  xdo({"key", "--clearmodifiers", combo});
}

}  // namespace vantiro::e2e
