#pragma once
// End-to-end test support, the one way tests run the built program: a private home for each
// launch (its own XDG folders, TMPDIR and app data folder, with recording stand-ins for the
// desktop's default applications), child processes through the base process handle, a
// private X server when a test needs a display of its own, a private session bus with a
// stand-in file manager, and loopback page servers that record what the pages report.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "fixtures.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace vantiro::testing {

// Whether `pid` names a live process of this test's own: one whose environment or command
// line holds `marker` (a folder of the test's, such as its sandbox's root). A bare pid may
// name another program by the time it is looked at: pids are reused, quickly on a busy
// machine, and a test that signalled or counted a pid it no longer watches would hit the
// process of a test beside it. A zombie counts as ended.
bool is_test_process(pid_t pid, const std::string& marker);

// SIGKILL for `pid` when it is a process of this test's (above); reaped when it is a child.
void kill_test_process(pid_t pid, const std::string& marker);

// The values of a file that holds one JSON value a line, in order. Lines that do not parse
// (one still being written) are left out.
std::vector<nlohmann::json> json_lines(const std::filesystem::path& path);

// A child process; killed and reaped when the handle goes.
class Process {
 public:
  // `program` without a "/" is looked up in the search path. With `output`, standard output
  // and standard error are appended to that file; standard input is always /dev/null.
  static Process spawn(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::filesystem::path& output = {});
  Process() = default;
  Process(Process&& o) noexcept = default;
  Process& operator=(Process&& o) noexcept;
  ~Process();
  pid_t pid() const { return child_.pid(); }
  // The exit status once the process ended within the limit (-signal when killed).
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  bool running();
  void kill();
  // SIGTERM, then SIGKILL when it has not ended within `grace`.
  void stop(std::chrono::milliseconds grace = 5s);

 private:
  Child child_;
  std::optional<int> status_;
};

// Runs a command to its end with exactly the environment `env` and answers its standard output.
std::string run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// A private Xvfb on a display number of its own, for tests that count or click windows.
class Display {
 public:
  Display();  // a 1920 x 1200 screen
  // A screen of `size` pixels, such as "1024x600".
  explicit Display(const std::string& size);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  const std::string& name() const { return name_; }  // ":NNN"
  bool ok() const { return ok_; }

 private:
  std::string name_;
  Process server_;
  bool ok_ = false;
};

// A private HOME with its own XDG folders, TMPDIR and app data folder, so a launch sees no
// state of another. The desktop's default applications are recording stand-ins: web
// addresses ("browser <url>"), mail and tel addresses ("mail <url>"), PDF files
// ("pdf <path>"), folders ("folder <uri>"), and, to show that they are never used, scripts,
// desktop entries and other types ("other <arg>"). There is no session bus unless
// start_file_manager() makes one.
class Sandbox {
 public:
  Sandbox();
  // Launches from this sandbox show their windows on `display` (which must outlive it).
  explicit Sandbox(const Display& display);
  ~Sandbox();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path runtime_dir() const { return root() / "run"; }
  std::filesystem::path data_home() const { return root() / "data"; }
  std::filesystem::path config_home() const { return root() / "config"; }
  std::filesystem::path tmp() const { return root() / "tmp"; }
  std::filesystem::path app_data() const { return data_home() / "com.norvale.vantiro"; }
  // Where downloaded and rendered PDFs go: "Vantiro" in the temporary folder.
  std::filesystem::path documents() const { return tmp() / "Vantiro"; }
  // The file the application's standard output and error go to.
  std::filesystem::path output_log() const { return root() / "app-output.log"; }
  std::string output() const;
  // The display launches use: the private one, else this process's DISPLAY.
  std::string display() const;
  // The environment of a launch: this process's environment without its VANTIRO_ variables,
  // with the sandbox's folders, display and session bus.
  std::map<std::string, std::string> env() const;

  // Lines the recording handlers (and the stand-in file manager) wrote, in order.
  std::vector<std::string> records() const;
  bool wait_record(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds limit = kPatience) const;

  // Starts a private session bus with the stand-in file manager on it; launches afterwards
  // use that bus, and "ShowItems" calls are recorded as "showitems <uri>..." after a first
  // line "owned". False when either could not be started.
  bool start_file_manager();

 private:
  void install_recording_handlers();
  TempDir dir_;
  std::string display_;
  std::string bus_address_;
  Process bus_;
  Process file_manager_;
};

// The built application.
std::string app_binary();
Process launch_app(const Sandbox& sandbox, std::map<std::string, std::string> extra_env = {},
                   const std::vector<std::string>& args = {});

// The recording core of the tests' loopback servers (the page server below, the update
// tests' HTTPS server): a server of the HTTP library, plain or TLS, on a thread of its own,
// that records every request and answers each path through the handler set for it.
class RecordingServer {
 public:
  struct Hit {
    std::string path;
    std::map<std::string, std::string> params;
    std::string body;
    std::string user_agent;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Binds `server` (not yet bound) to any free port of `host` and starts it; `not_found`
  // answers paths without a handler, and `headers` go on every answer. Throws when the
  // server cannot listen.
  RecordingServer(std::unique_ptr<httplib::Server> server, const std::string& host, Handler not_found,
                  std::map<std::string, std::string> headers = {});
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;
  int port() const { return port_; }
  // Answers `path` through `handler` from now on (the handler set last wins).
  void handle(const std::string& path, Handler handler);
  std::vector<Hit> hits(const std::string& path) const;
  // Waits until `path` has been asked for at least `n` times; answers the n-th request.
  std::optional<Hit> wait_for(const std::string& path, size_t n, std::chrono::milliseconds limit) const;
  // Every request so far as "path" or "path?query" (query parameters in name order).
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A loopback HTTP server that serves set pages and records every request.
// Requests to "/report" answer "ok" unless a page is set there; their query text is kept.
class PageServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
  };
  using Hit = RecordingServer::Hit;
  using Handler = RecordingServer::Handler;
  // On 127.0.0.1, or on another loopback address (127.0.0.2: another host to the program).
  explicit PageServer(std::string host = "127.0.0.1");
  ~PageServer();
  int port() const { return core_.port(); }
  std::string url(const std::string& path = "/") const;
  // "http://<host>:<port>", without a path.
  std::string base() const;
  // Serves `path` with whatever the function answers at the time of the request.
  void page(const std::string& path, std::function<Reply()> reply);
  void page(const std::string& path, Reply reply);
  // An HTML page.
  void page(const std::string& path, std::string html);
  // Answers `path` through the server library directly (redirects, downloads, headers).
  void handle(const std::string& path, Handler handler);
  size_t count(const std::string& path) const;
  std::vector<Hit> hits(const std::string& path) const;
  // Waits until `path` has been asked for at least `n` times; answers the n-th request.
  std::optional<Hit> wait_for(const std::string& path, size_t n, std::chrono::milliseconds limit) const;

  // Every request so far as "path" or "path?query" (query parameters in name order).
  std::vector<std::string> requests() const;
  // The query texts of the "/report" requests, in arrival order.
  std::vector<std::string> reports() const;
  bool wait_report(const std::string& report, std::chrono::milliseconds limit = kPatience) const;
  // Requests of `path`, with or without a query.
  int count_path(const std::string& path) const;
  bool wait_path_count(const std::string& path, int n, std::chrono::milliseconds limit = kPatience) const;

 private:
  std::string host_;
  RecordingServer core_;
};

// Top-level X windows whose title is exactly `title` (through xdotool).
std::vector<std::string> x_windows_named(const std::string& title);
// Asks the window `id` (as xdotool names it) on this process's display to close, as its
// title bar's close button does (WM_DELETE_WINDOW, through tests/fixtures/x11-close).
bool close_window(const std::string& id);
// The visible windows of a process on this process's display.
std::vector<std::string> windows_of(pid_t pid);

// The program under test in a cloud run on a private display: a sandbox, one launch, and the
// display's windows, keys and clicks.
class App {
 public:
  explicit App(const Display& display);
  ~App();

  Sandbox& sandbox() { return sandbox_; }
  std::filesystem::path root() const { return sandbox_.root(); }
  std::filesystem::path tmp() const { return sandbox_.tmp(); }
  std::filesystem::path home() const { return sandbox_.home(); }
  std::filesystem::path documents() const { return sandbox_.documents(); }

  // Starts the program on `url` (VANTIRO_URL) with no local runtime, as it really starts.
  void launch(const std::string& url, std::map<std::string, std::string> extra_env = {});
  bool start_file_manager() { return sandbox_.start_file_manager(); }
  Process& process() { return process_; }

  std::vector<std::string> records() const { return sandbox_.records(); }
  bool wait_record(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds limit = kPatience) const {
    return sandbox_.wait_record(done, limit);
  }

  // The program's visible top-level windows (it is alone on its display).
  std::vector<std::string> windows() const;
  std::string main_window();  // waits for it
  void xdo(const std::vector<std::string>& args) const;
  void click(int x, int y, int button = 1, const std::vector<std::string>& held = {});
  void key(const std::string& combo);

 private:
  std::string display_;
  Sandbox sandbox_;
  Process process_;
  std::string window_;
};

}  // namespace vantiro::testing
