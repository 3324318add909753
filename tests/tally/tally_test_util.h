#pragma once
// Helpers of the Tally tests: a scratch folder, environment settings for the stand-in
// connector, loopback listeners, and an event recorder standing in for the page's channel.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <functional>
#include <sys/types.h>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "tally/connector.h"

namespace vantiro::tally::testing {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void put_file(const std::filesystem::path& path, const std::string& data);
std::string read_file(const std::filesystem::path& path);

// Sets environment variables for the test's lifetime (the stand-in connector inherits them).
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The stand-in engine as the connector.
ConnectorCommand standin_connector();

// A listening socket on 127.0.0.1 (any free port).
struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
  // Whether a connection is waiting to be accepted (without blocking).
  bool has_pending_connection() const;
};
Listener listen_loopback(int backlog = 16);
// A loopback port on which nothing listens.
uint16_t closed_loopback_port();
// A listener whose backlog is full, so that new connection attempts get no answer; holds
// the connections that fill it.
struct FullListener {
  Listener listener;
  std::vector<UniqueFd> fillers;
};
FullListener full_loopback_listener();

// Records events as the page's channel would receive them.
class Recorder {
 public:
  bool push(std::string text);
  // Waits until an "exit" event came (or the limit ran out); answers all events so far.
  std::vector<std::string> wait_for_exit(std::chrono::milliseconds limit = 60s);
  // Waits until at least n events came.
  bool wait_for_count(size_t n, std::chrono::milliseconds limit = 60s);
  std::vector<std::string> events();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool exited_ = false;
};

}  // namespace vantiro::tally::testing

namespace vantiro::tally::testing {
// Polls every 20 ms.
bool wait_until_true(const std::function<bool()>& done, std::chrono::milliseconds limit);
// Whether the process is a zombie (ended, not yet waited for) within the limit.
bool wait_for_zombie(pid_t pid, std::chrono::milliseconds limit);
}  // namespace vantiro::tally::testing
