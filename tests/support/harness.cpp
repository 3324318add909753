#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/fd.h"
#include "base/files.h"

extern char** environ;

namespace vantiro::testing {

namespace fs = std::filesystem;

namespace {

// Splits on newlines, strips a trailing CR and drops empty lines, so "a\r\n\nb" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Copies the map's pairs in key order.
std::vector<EnvEntry> entries(const std::map<std::string, std::string>& env) {
  return {env.begin(), env.end()};
}

// Falls back to a minimal search path when PATH is unset, because the helpers below start children
// without inheriting this environment.
std::string path_of_this_process() {
  const char* p = std::getenv("PATH");
  return p != nullptr ? p : "/usr/bin:/bin";
}

}  // namespace

bool is_test_process(pid_t pid, const std::string& marker) {
  // A pid of 0 or below would make kill() signal a process group or every process, so those are
  // refused before anything is signalled.
  if (pid <= 0 || marker.empty()) return false;
  // /proc/<pid>/environ and cmdline hold NUL-separated strings, but a plain substring search still
  // finds a marker inside any one entry.
  for (const char* name : {"environ", "cmdline"}) {
    if (read_text("/proc/" + std::to_string(pid) + "/" + name).find(marker) != std::string::npos) return true;
  }
  return false;
}

void kill_test_process(pid_t pid, const std::string& marker) {
  if (!is_test_process(pid, marker)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);  // answers at once when it is not a child of this process
}

std::vector<nlohmann::json> json_lines(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // With exceptions off, a malformed or half-written line parses to a discarded value instead of
    // throwing.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

// --- processes -------------------------------------------------------------------------

Process Process::spawn(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const fs::path& output) {
  Command command;
  command.program = program;
  command.args = args;
  // Only a bare name is searched for: "Xvfb" is looked up in PATH, while an absolute binary path
  // is used as given.
  command.search_path = program.find('/') == std::string::npos;
  // The child sees exactly `env`, which is why every caller passes PATH itself.
  command.inherit_env = false;
  command.env = entries(env);
  command.in = Stdio::discard();
  UniqueFd log;
  if (!output.empty()) {
    // O_APPEND lets several launches share one log without overwriting it. O_CLOEXEC keeps the
    // descriptor out of unrelated children.
    log = UniqueFd(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log) throw std::runtime_error("cannot open " + output.string());
    // Standard output and standard error share one descriptor, so their lines interleave in one
    // file in the order they were written.
    command.out = Stdio::from_fd(log.get());
    command.err = Stdio::from_fd(log.get());
  }
  auto child = vantiro::spawn(command);
  if (!child) throw std::runtime_error("cannot start " + program + ": " + child.error());
  Process p;
  p.child_ = std::move(*child);
  return p;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Whatever this handle held before is killed and reaped first, so assigning over it leaves no
    // stray child.
    kill();
    child_ = std::move(o.child_);
    // The moved-from handle loses its status as well as its child, so it reports neither.
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

// Dropping a handle SIGKILLs and reaps a child that is still running.
Process::~Process() { kill(); }

std::optional<int> Process::wait_for_exit(std::chrono::milliseconds limit) {
  // A recorded status is final and is answered without touching the child again.
  if (status_) return status_;
  if (child_.pid() <= 0) return std::nullopt;
  wait_until(
      [&] {
        auto st = child_.try_wait();
        // try_wait yields something only when the call worked and the child has ended. An exit
        // code wins, else the signal is negated: exit(3) gives 3, death by SIGTERM gives -15.
        if (st && *st) status_ = (*st)->code ? *(*st)->code : -(*st)->signal;
        return status_.has_value();
      },
      limit);
  return status_;
}

// A zero limit makes this a single non-blocking poll. An empty handle is never running.
bool Process::running() { return child_.pid() > 0 && !wait_for_exit(0ms).has_value(); }

void Process::kill() {
  // An exited or empty handle is left alone, so calling this twice does no harm.
  if (child_.pid() <= 0 || status_) return;
  (void)child_.kill();
  auto st = child_.wait();
  // The blocking wait reaps the child. If it had already exited with a code, that code is kept;
  // otherwise the status becomes -SIGKILL.
  status_ = st && st->code ? *st->code : -SIGKILL;
}

void Process::stop(std::chrono::milliseconds grace) {
  // running() also records the status of a child that ended on its own, so nothing is signalled
  // then.
  if (!running()) return;
  (void)child_.signal(SIGTERM);
  if (!wait_for_exit(grace)) kill();
}

std::string run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // Only standard output is returned; the exit status is dropped.
  return run_command(argv, entries(env), false).out;
}

// --- display ---------------------------------------------------------------------------

Display::Display() : Display("1920x1200") {}

Display::Display(const std::string& size) {
  std::random_device rd;
  std::mt19937 gen(rd());
  // Display numbers 200 to 499, drawn at random, keep parallel test runs mostly apart. There are
  // up to 20 draws.
  std::uniform_int_distribution<int> pick(200, 499);
  for (int attempt = 0; attempt < 20 && !ok_; ++attempt) {
    int n = pick(gen);
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    // An existing socket or lock file means another server holds the number.
    if (fs::exists(socket) || fs::exists(lock)) continue;
    name_ = ":" + std::to_string(n);
    try {
      server_ = Process::spawn("Xvfb", {name_, "-screen", "0", size + "x24", "-nolisten", "tcp"},
                               {{"PATH", path_of_this_process()}});
    } catch (const std::exception&) {
      // A failed spawn (for example, Xvfb not installed) gives up at once and leaves ok_ false.
      return;
    }
    // Waits for the server's socket, or stops early when the server exits, as it does when it
    // loses the number to another server.
    bool up = wait_until([&] { return fs::exists(socket) || !server_.running(); }, 10s);
    ok_ = up && server_.running();
    // A server that did not come up is stopped before the next number is tried.
    if (!ok_) server_.stop();
  }
}

// Ended with SIGTERM, so that the server removes its socket and lock file.
Display::~Display() { server_.stop(); }

// --- sandbox ---------------------------------------------------------------------------

Sandbox::Sandbox() {
  // The cache folder is not made here; the runtime folder is made 0700, as the XDG base directory
  // specification requires of XDG_RUNTIME_DIR.
  for (const auto& d : {home(), runtime_dir(), data_home(), config_home(), tmp()}) fs::create_directories(d);
  ::chmod(runtime_dir().c_str(), 0700);
  install_recording_handlers();
}

// Delegating first means the folders and handlers exist before the display name is kept.
Sandbox::Sandbox(const Display& display) : Sandbox() { display_ = display.name(); }

Sandbox::~Sandbox() {
  // The file manager is stopped before the bus it is connected to.
  file_manager_.stop();
  bus_.stop();
}

namespace {
// One argument of a desktop entry's Exec line: quoted when it holds anything but plain path
// characters (a checkout under a folder with a space in its name), with the quoting's own
// escapes, then the escapes of the entry's string values; a "%" is doubled.
std::string exec_argument(const std::string& arg) {
  std::string out;
  // Any character outside this set quotes the argument. For example, "my dir/run.sh" becomes "\"my
  // dir/run.sh\"", and "50%" becomes "\"50%%\"".
  const bool plain =
      arg.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,=:@") ==
      std::string::npos;
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    // In the file a quote is written \\" and a backslash \\\\: the value's escapes undo one
    // level, the Exec line's quoting the other.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    // A backslash leaves as four: three added plus itself.
    if (c == '\\') out += "\\\\\\";
    out += c;
  }
  return plain ? out : "\"" + out + "\"";
}
}  // namespace

void Sandbox::install_recording_handlers() {
  // Through the desktop's own configuration files, so that the program's launches go the
  // real way through GIO.
  const std::string recorder = std::string(VANTIRO_SOURCE_DIR) + "/tests/fixtures/record-open.sh";
  const std::string record = (root() / "record.txt").string();
  struct Handler {
    const char* id;
    const char* role;
    const char* code;
    std::vector<const char*> types;
  };
  // Every handler's Exec line runs the recorder with the record file, a role word and a field
  // code. The launcher replaces %u with a URL or %f with a local file path.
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
  // One section maps every listed type to its handler's desktop file, so GIO picks these over any
  // system default.
  std::string mimeapps = "[Default Applications]\n";
  for (const auto& h : handlers) {
    std::string types;
    for (const char* t : h.types) {
      types += std::string(t) + ";";
      mimeapps += std::string(t) + "=" + h.id + ".desktop\n";
    }
    // NoDisplay keeps the entries out of menus while they stay usable as handlers.
    write_text(data_home() / "applications" / (std::string(h.id) + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=" + std::string(h.id) + "\nExec=" + exec_argument(recorder) + " " +
                   exec_argument(record) + " " + h.role + " " + h.code + "\nMimeType=" + types + "\nNoDisplay=true\n");
  }
  write_text(config_home() / "mimeapps.list", mimeapps);
}

std::string Sandbox::output() const { return read_text(output_log()); }

std::string Sandbox::display() const {
  if (!display_.empty()) return display_;
  const char* d = std::getenv("DISPLAY");
  return d != nullptr ? d : "";
}

std::map<std::string, std::string> Sandbox::env() const {
  std::map<std::string, std::string> env;
  // Rebuilt from the live environment at each call, so later setenv calls in the test show up.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // An entry without "=" cannot be split into a name and a value and is skipped.
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    if (key.rfind("VANTIRO_", 0) == 0) continue;  // each test says what it wants
    env[key] = kv.substr(eq + 1);
  }
  env["HOME"] = home().string();
  env["XDG_RUNTIME_DIR"] = runtime_dir().string();
  env["XDG_DATA_HOME"] = data_home().string();
  env["XDG_CONFIG_HOME"] = config_home().string();
  env["XDG_CACHE_HOME"] = (root() / "cache").string();
  env["TMPDIR"] = tmp().string();
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  // With no private display and no DISPLAY, the variable keeps whatever value came from this
  // process's environment, if any.
  if (std::string d = display(); !d.empty()) env["DISPLAY"] = d;
  // No session bus unless the test made one: nothing is autolaunched, and without the file
  // manager's interface revealing a file falls back to opening its folder.
  env["DBUS_SESSION_BUS_ADDRESS"] =
      bus_address_.empty() ? "unix:path=" + (root() / "no-bus").string() : bus_address_;
  // No background update check unless a test points the launch at its own update server.
  env["VANTIRO_TEST_UPDATE_ENDPOINTS"] = "";
  return env;
}

// Reads the file at each call. A missing or empty file gives no lines, as far as read_text answers
// empty for it.
std::vector<std::string> Sandbox::records() const { return lines(read_text(root() / "record.txt")); }

bool Sandbox::wait_record(const std::function<bool(const std::vector<std::string>&)>& done,
                          std::chrono::milliseconds limit) const {
  // Rereads the record file at every poll until `done` accepts it or the limit passes.
  return wait_until([&] { return done(records()); }, limit);
}

bool Sandbox::start_file_manager() {
  fs::path socket = root() / "bus";
  write_text(root() / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 socket.string() +
                 "</listen>"
                 "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                 "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
  std::map<std::string, std::string> env = {{"PATH", path_of_this_process()}, {"HOME", home().string()}};
  try {
    // --nofork keeps the daemon as the spawned child, so the handle can stop it.
    bus_ = Process::spawn("dbus-daemon", {"--config-file=" + (root() / "bus.conf").string(), "--nofork"}, env);
  } catch (const std::exception&) {
    return false;
  }
  // Fails when the socket never appears in time, or when the daemon has exited by the end of the
  // wait.
  if (!wait_until([&] { return fs::exists(socket) || !bus_.running(); }, 10s) || !bus_.running()) return false;
  // env() reads this, so only launches made after this call get the private bus.
  bus_address_ = "unix:path=" + socket.string();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  try {
    file_manager_ = Process::spawn(VANTIRO_FAKE_FILE_MANAGER, {(root() / "record.txt").string()}, env);
  } catch (const std::exception&) {
    return false;
  }
  return wait_record([](const std::vector<std::string>& r) { return std::find(r.begin(), r.end(), "owned") != r.end(); });
}

std::string app_binary() { return std::string(VANTIRO_BINARY_DIR) + "/vantiro"; }

Process launch_app(const Sandbox& sandbox, std::map<std::string, std::string> extra_env,
                   const std::vector<std::string>& args) {
  auto env = sandbox.env();
  // Extra values replace sandbox values of the same name.
  for (auto& [k, v] : extra_env) env[k] = v;
  return Process::spawn(app_binary(), args, env, sandbox.output_log());
}

// --- page server -----------------------------------------------------------------------

struct RecordingServer::Impl {
  // Not yet bound when handed over; the constructor binds it.
  std::unique_ptr<httplib::Server> server;
  // Runs the blocking listen loop; it is joined in the destructor.
  std::thread thread;
  // Answers every path that has no registered handler.
  Handler not_found;
  // Set once in the constructor and read from the server thread without the lock.
  std::map<std::string, std::string> headers;
  mutable std::mutex mutex;  // guards `handlers`, `hits` and `requests`
  std::map<std::string, Handler> handlers;
  std::vector<Hit> hits;
  std::vector<std::string> requests;  // "path" or "path?query"
};

namespace {

std::string query_text(const httplib::Request& req) {
  std::string query;
  // Rebuilt from the parsed parameters in the order httplib keeps them. An empty value leaves the
  // bare name, so a="" and b="2" give "a&b=2".
  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + (v.empty() ? "" : "=" + v);
  return query;
}

}  // namespace

RecordingServer::RecordingServer(std::unique_ptr<httplib::Server> server, const std::string& host, Handler not_found,
                                 std::map<std::string, std::string> headers)
    : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
  impl_->not_found = std::move(not_found);
  impl_->headers = std::move(headers);
  // The raw Impl pointer stays valid because the destructor stops and joins the server thread
  // before impl_ is freed.
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    Hit hit{req.path, {}, req.body, req.get_header_value("User-Agent")};
    for (const auto& [k, v] : req.params) hit.params[k] = v;
    const std::string query = query_text(req);
    Handler answer;
    {
      std::lock_guard lock(impl->mutex);
      impl->hits.push_back(std::move(hit));
      impl->requests.push_back(query.empty() ? req.path : req.path + "?" + query);
      // The handler is copied out under the lock and run after it is released, so a slow handler
      // never blocks handle() or the readers.
      if (auto it = impl->handlers.find(req.path); it != impl->handlers.end()) answer = it->second;
    }
    for (const auto& [name, value] : impl->headers) res.set_header(name, value);
    (answer ? answer : impl->not_found)(req, res);
  };
  // The ".*" pattern routes every GET and POST path through the recording handler.
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  // Binding happens here on the calling thread, so the port is known and bind failure can throw
  // before any thread starts.
  port_ = impl_->server->bind_to_any_port(host);
  if (port_ <= 0) throw std::runtime_error("The test server cannot listen on " + host + ".");
  impl_->thread = std::thread([impl = impl_.get()] { impl->server->listen_after_bind(); });
  // Waits so that requests made right after construction find the server listening; a timeout here
  // is not reported.
  wait_until([impl = impl_.get()] { return impl->server->is_running(); }, 5000ms);
}

RecordingServer::~RecordingServer() {
  // stop() makes listen_after_bind return, so the join below cannot hang on the listen loop.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void RecordingServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[path] = std::move(handler);
}

std::vector<RecordingServer::Hit> RecordingServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Hit> out;
  for (const auto& h : impl_->hits) {
    // Returns copies, so callers read them without holding the lock while the server keeps
    // recording.
    if (h.path == path) out.push_back(h);
  }
  return out;
}

std::optional<RecordingServer::Hit> RecordingServer::wait_for(const std::string& path, size_t n,
                                                              std::chrono::milliseconds limit) const {
  std::optional<Hit> found;
  wait_until(
      [&] {
        auto h = hits(path);
        // `n` counts from 1: with n = 2, the second recorded request for the path is answered.
        if (h.size() >= n) found = h[n - 1];
        return found.has_value();
      },
      limit);
  return found;
}

std::vector<std::string> RecordingServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy taken under the lock.
  return impl_->requests;
}

PageServer::PageServer(std::string host)
    : host_(std::move(host)),
      core_(std::make_unique<httplib::Server>(), host_,
            [](const httplib::Request&, httplib::Response& res) {
              // Any path without a page answers a plain 404 "not found".
              res.status = 404;
              res.set_content("not found", "text/plain");
            },
            {{"Cache-Control", "no-store"}}) {
  // Set first, so a later page() or handle() for "/report" replaces it.
  page("/report", Reply{200, "ok", "text/plain"});
}

PageServer::~PageServer() = default;

std::string PageServer::url(const std::string& path) const { return base() + path; }

std::string PageServer::base() const { return "http://" + host_ + ":" + std::to_string(port()); }

void PageServer::page(const std::string& path, std::function<Reply()> reply) {
  core_.handle(path, [reply = std::move(reply)](const httplib::Request&, httplib::Response& res) {
    // Called on the server thread for each request, so the reply can change between requests.
    const Reply r = reply();
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  });
}

void PageServer::page(const std::string& path, Reply reply) {
  page(path, [reply] { return reply; });
}

void PageServer::page(const std::string& path, std::string html) { page(path, Reply{200, std::move(html)}); }

void PageServer::handle(const std::string& path, Handler handler) { core_.handle(path, std::move(handler)); }

size_t PageServer::count(const std::string& path) const { return hits(path).size(); }

std::vector<PageServer::Hit> PageServer::hits(const std::string& path) const { return core_.hits(path); }

std::optional<PageServer::Hit> PageServer::wait_for(const std::string& path, size_t n,
                                                    std::chrono::milliseconds limit) const {
  return core_.wait_for(path, n, limit);
}

std::vector<std::string> PageServer::requests() const { return core_.requests(); }

std::vector<std::string> PageServer::reports() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    // A bare "/report" gives an empty string, and "/report?a=1" gives "a=1"; the 8 skipped
    // characters are "/report?".
    if (r == "/report") out.emplace_back();
    else if (r.starts_with("/report?")) out.push_back(r.substr(8));
  }
  return out;
}

bool PageServer::wait_report(const std::string& report, std::chrono::milliseconds limit) const {
  return wait_until(
      [&] {
        auto r = reports();
        return std::find(r.begin(), r.end(), report) != r.end();
      },
      limit);
}

int PageServer::count_path(const std::string& path) const {
  int n = 0;
  for (const auto& r : requests()) {
    // Counts "/x" and "/x?q=1" but not "/xy".
    if (r == path || r.starts_with(path + "?")) ++n;
  }
  return n;
}

bool PageServer::wait_path_count(const std::string& path, int n, std::chrono::milliseconds limit) const {
  return wait_until([&] { return count_path(path) >= n; }, limit);
}

// --- windows ---------------------------------------------------------------------------

namespace {

std::map<std::string, std::string> display_env(const std::string& display) {
  // A minimal environment for the X tools; XAUTHORITY is passed on when set, so a server with
  // access control still accepts them.
  std::map<std::string, std::string> env = {{"PATH", path_of_this_process()}, {"DISPLAY", display}};
  if (const char* auth = std::getenv("XAUTHORITY")) env["XAUTHORITY"] = auth;
  return env;
}

}  // namespace

std::vector<std::string> x_windows_named(const std::string& title) {
  const char* d = std::getenv("DISPLAY");
  // The title is anchored at both ends, so only an exact whole-title match counts. This uses this
  // process's DISPLAY, not an App's private one.
  return lines(run_capture({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                           display_env(d != nullptr ? d : "")));
}

bool close_window(const std::string& id) {
  // True only when the helper exits with status 0.
  return run_command({std::string(VANTIRO_BINARY_DIR) + "/tests/fixtures/x11-close", id}).status == 0;
}

std::vector<std::string> windows_of(pid_t pid) {
  const char* d = std::getenv("DISPLAY");
  return lines(run_capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)},
                           display_env(d != nullptr ? d : "")));
}

// Members are built in declaration order, so display_ is set before sandbox_ is built.
App::App(const Display& display) : display_(display.name()), sandbox_(display) {}

// SIGTERM first, with up to five seconds to exit before SIGKILL.
App::~App() { process_.stop(); }

void App::launch(const std::string& url, std::map<std::string, std::string> extra_env) {
  std::map<std::string, std::string> env = {
      {"LANG", "C.UTF-8"},
      {"VANTIRO_APP_DATA", (sandbox_.root() / "appdata").string()},
      {"VANTIRO_LOCAL", "0"},
      {"VANTIRO_URL", url},
  };
  // Caller values override these defaults, and through launch_app both override the sandbox
  // environment.
  for (auto& [k, v] : extra_env) env[k] = v;
  // Move assignment kills and reaps any earlier launch before this one takes its place.
  process_ = launch_app(sandbox_, env);
}

std::vector<std::string> App::windows() const {
  // The program is alone on its display: every mapped child of the root window is one of its
  // top-level windows (its leader and helper windows stay unmapped).
  auto env = display_env(display_);
  std::vector<std::string> out;
  for (const auto& line : lines(run_capture({"xwininfo", "-root", "-children"}, env))) {
    // The direct children listed by "xwininfo -root -children" are indented five spaces. A line
    // like "     0x1a00003 \"Vantiro\": ..." gives the id "0x1a00003".
    if (!line.starts_with("     0x")) continue;
    std::string id = line.substr(5, line.find(' ', 5) - 5);
    // One xwininfo call per child decides whether it is mapped.
    std::string info = run_capture({"xwininfo", "-id", id}, env);
    if (info.find("Map State: IsViewable") != std::string::npos) out.push_back(id);
  }
  return out;
}

std::string App::main_window() {
  // The first window found is cached and not checked again later.
  if (!window_.empty()) return window_;
  auto env = display_env(display_);
  // Polls for a visible window titled exactly "Vantiro"; on timeout the answer stays empty.
  wait_until(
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
  // Output and exit status are ignored.
  run_capture(argv, display_env(display_));
}

void App::click(int x, int y, int button, const std::vector<std::string>& held) {
  std::string w = main_window();
  // Coordinates are relative to the main window.
  xdo({"mousemove", "--window", w, std::to_string(x), std::to_string(y)});
  // Held keys reach the page as key events only while the window has the keyboard focus.
  if (!held.empty()) xdo({"windowfocus", "--sync", w});
  // Keys are pressed before the click and released after it, in the same order.
  for (const auto& k : held) xdo({"keydown", k});
  xdo({"click", std::to_string(button)});
  for (const auto& k : held) xdo({"keyup", k});
}

void App::key(const std::string& combo) {
  std::string w = main_window();
  xdo({"windowfocus", "--sync", w});
  // --clearmodifiers keeps modifiers that are physically held from mixing into the combination.
  xdo({"key", "--clearmodifiers", combo});
}

}  // namespace vantiro::testing
