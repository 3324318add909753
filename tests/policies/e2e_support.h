#pragma once
// End-to-end runs of the built program: a private X server, a loopback web server that the
// page reports to, recording stand-ins for the desktop's default applications, and the
// program itself with folders of its own.

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantiro::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a test waits for something that should happen; it never measures how long it took.
inline constexpr auto kPatience = 40s;

// A child process, ended (TERM, then KILL) and reaped when the handle goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Child();
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
      status_ = o.status_;
    }
    return *this;
  }
  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `limit` for the process to end; answers its wait status.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end and answers its standard output.
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// A private Xvfb on a display number of its own.
class Display {
 public:
  Display();
  const std::string& name() const { return name_; }  // ":NNN"
  bool ok() const { return ok_; }

 private:
  std::string name_;
  Child server_;
  bool ok_ = false;
};

// The loopback web server. Each request is logged; "/report?..." requests from the page are
// kept as their query text in arrival order.
class Server {
 public:
  Server();
  ~Server();
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void page(const std::string& path, std::string html);
  httplib::Server& http() { return http_; }

  std::vector<std::string> reports();
  bool wait_report(const std::string& report, std::chrono::milliseconds limit = kPatience);
  // Paths of every request so far ("/a?b").
  std::vector<std::string> requests();
  int count_path(const std::string& path);
  bool wait_path_count(const std::string& path, int n, std::chrono::milliseconds limit = kPatience);

 private:
  httplib::Server http_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
  std::vector<std::string> requests_;
};

// The program under test, with its own runtime, data, configuration, home and temporary
// folders, and recording default applications for web and mail addresses, PDF files,
// folders, and (to show they are never used) scripts and desktop entries.
class App {
 public:
  explicit App(const Display& display);
  ~App();

  fs::path root() const { return root_; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path home() const { return root_ / "home"; }
  fs::path documents() const { return tmp() / "Vantiro"; }

  void launch(const std::string& url);
  // Starts a private session bus with the stand-in file manager on it; the program launched
  // afterwards uses that bus. False when either could not be started.
  bool start_file_manager();
  Child& process() { return child_; }

  // Lines the recording handlers wrote: "browser <url>", "mail <url>", "pdf <path>",
  // "folder <uri>", "other <arg>".
  std::vector<std::string> records() const;
  bool wait_record(const std::function<bool(const std::vector<std::string>&)>& done,
                   std::chrono::milliseconds limit = kPatience) const;

  // The program's visible top-level windows.
  std::vector<std::string> windows() const;
  std::string main_window();  // waits for it
  void xdo(const std::vector<std::string>& args) const;
  void click(int x, int y, int button = 1, const std::vector<std::string>& held = {});
  void key(const std::string& combo);

 private:
  std::vector<std::string> env(const std::string& url) const;
  std::string display_;
  fs::path root_;
  std::string bus_address_;
  Child bus_;
  Child file_manager_;
  Child child_;
  std::string window_;
};

}  // namespace vantiro::e2e
