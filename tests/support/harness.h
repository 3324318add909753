#pragma once
// End-to-end test support: a private home for each launch of the real binary, child process
// handles, and a loopback page server that records what the pages report.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantiro::testing {

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A private HOME with its own XDG folders and TMPDIR, so a launch sees no state of another.
class Sandbox {
 public:
  Sandbox();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path runtime_dir() const { return root() / "run"; }
  std::filesystem::path data_home() const { return root() / "data"; }
  std::filesystem::path config_home() const { return root() / "config"; }
  std::filesystem::path tmp() const { return root() / "tmp"; }
  // The environment of a launch: this process's environment with the sandbox's folders.
  std::map<std::string, std::string> env() const;

 private:
  TempDir dir_;
};

// A child process; killed and reaped when the handle goes.
class Process {
 public:
  static Process spawn(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::filesystem::path& output = {});
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  ~Process();
  pid_t pid() const { return pid_; }
  // The exit status once the process ended within the limit (-signal when killed).
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  bool running();
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The built application.
std::string app_binary();
Process launch_app(const Sandbox& sandbox, std::map<std::string, std::string> extra_env = {},
                   const std::vector<std::string>& args = {});

// A loopback HTTP server on 127.0.0.1 that serves set pages and records every request.
class PageServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
  };
  struct Hit {
    std::string path;
    std::map<std::string, std::string> params;
    std::string body;
  };
  PageServer();
  ~PageServer();
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Serves `path` with whatever the function answers at the time of the request.
  void page(const std::string& path, std::function<Reply()> reply);
  void page(const std::string& path, Reply reply);
  size_t count(const std::string& path) const;
  std::vector<Hit> hits(const std::string& path) const;
  // Waits until `path` has been asked for at least `n` times; answers the n-th request.
  std::optional<Hit> wait_for(const std::string& path, size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Top-level X windows whose title is exactly `title` (through xdotool).
std::vector<std::string> x_windows_named(const std::string& title);

}  // namespace vantiro::testing
