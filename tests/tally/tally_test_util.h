#pragma once
// Helpers of the Tally tests: the stand-in connector, a loopback port nobody listens on and
// one whose backlog is full, and an event recorder standing in for the page's channel.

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
#include "fixtures.h"
#include "tally/connector.h"

namespace vantiro::tally::testing {

using namespace std::chrono_literals;

using vantiro::testing::LoopbackListener;
using vantiro::testing::read_text;
using vantiro::testing::ScopedEnv;  // the stand-in connector inherits what a test sets
using vantiro::testing::TempDir;
using vantiro::testing::wait_until;
using vantiro::testing::write_text;

// The stand-in engine as the connector.
ConnectorCommand standin_connector();

// A loopback port on which nothing listens.
uint16_t closed_loopback_port();
// A listener whose backlog is full, so that new connection attempts get no answer; holds
// the connections that fill it.
struct FullListener {
  LoopbackListener listener;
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
// Whether the process is a zombie (ended, not yet waited for) within the limit.
bool wait_for_zombie(pid_t pid, std::chrono::milliseconds limit);
}  // namespace vantiro::tally::testing
