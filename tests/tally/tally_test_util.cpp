#include "tally_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/net.h"

namespace vantiro::tally::testing {

namespace fs = std::filesystem;

ConnectorCommand standin_connector() {
  return ConnectorCommand{.program = VANTIRO_STANDIN_ENGINE, .args = {"--tally-connector"}};
}

uint16_t closed_loopback_port() {
  LoopbackListener l;
  return l.port();  // closed when `l` goes
}

FullListener full_loopback_listener() {
  FullListener full{LoopbackListener(0), {}};
  // Connect until an attempt is left unanswered: the accept queue is then full.
  for (int i = 0; i < 64; ++i) {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback_address(full.listener.port());
    const int rc = ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    bool answered = rc == 0;
    if (!answered) {
      pollfd p{c.get(), POLLOUT, 0};
      // A connect that completes makes the socket writable; one left in the full queue stays
      // unwritable for the 300 ms.
      answered = ::poll(&p, 1, 300) == 1;
    }
    // The unanswered socket is kept as well, so its pending attempt stays in place while the
    // caller holds `full`.
    full.fillers.push_back(std::move(c));
    if (!answered) return full;
  }
  throw std::runtime_error("the listener's backlog never filled");
}

bool Recorder::push(std::string text) {
  std::lock_guard lock(mutex_);
  // Only text that begins with the cancelled field and names the exit event counts as the exit;
  // every other event is just stored.
  if (text.find("\"event\":\"exit\"") != std::string::npos && text.starts_with("{\"cancelled\"")) {
    exited_ = true;
  }
  events_.push_back(std::move(text));
  changed_.notify_all();
  return true;
}

std::vector<std::string> Recorder::wait_for_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The events come back even when the limit runs out without an exit.
  changed_.wait_for(lock, limit, [&] { return exited_; });
  return events_;
}

bool Recorder::wait_for_count(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
}

std::vector<std::string> Recorder::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace vantiro::tally::testing

#include <thread>

namespace vantiro::tally::testing {

bool wait_for_zombie(pid_t pid, std::chrono::milliseconds limit) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  return wait_until([&] {
    const std::string s = read_text(stat);
    const size_t close = s.rfind(')');
    // The state letter follows the `)` that closes the command name, after one space. `rfind` is
    // used because the name itself may hold `)`. For "42 (a) b) Z 1" the last `)` is at index 8,
    // so index 10 holds Z.
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
  }, limit);
}

}  // namespace vantiro::tally::testing
