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

namespace vantiro::tally::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vantiro-tally-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void put_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ConnectorCommand standin_connector() {
  return ConnectorCommand{.program = VANTIRO_STANDIN_ENGINE, .args = {"--tally-connector"}};
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

bool Listener::has_pending_connection() const {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

Listener listen_loopback(int backlog) {
  Listener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  if (::listen(l.fd.get(), backlog) != 0) throw std::runtime_error("listen");
  socklen_t size = sizeof a;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&a), &size);
  l.port = ntohs(a.sin_port);
  return l;
}

uint16_t closed_loopback_port() {
  Listener l = listen_loopback();
  return l.port;  // closed when `l` goes
}

FullListener full_loopback_listener() {
  FullListener full{listen_loopback(0), {}};
  // Connect until an attempt is left unanswered: the accept queue is then full.
  for (int i = 0; i < 64; ++i) {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(full.listener.port);
    const int rc = ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    bool answered = rc == 0;
    if (!answered) {
      pollfd p{c.get(), POLLOUT, 0};
      answered = ::poll(&p, 1, 300) == 1;
    }
    full.fillers.push_back(std::move(c));
    if (!answered) return full;
  }
  throw std::runtime_error("the listener's backlog never filled");
}

bool Recorder::push(std::string text) {
  std::lock_guard lock(mutex_);
  if (text.find("\"event\":\"exit\"") != std::string::npos && text.starts_with("{\"cancelled\"")) {
    exited_ = true;
  }
  events_.push_back(std::move(text));
  changed_.notify_all();
  return true;
}

std::vector<std::string> Recorder::wait_for_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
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

bool wait_until_true(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool wait_for_zombie(pid_t pid, std::chrono::milliseconds limit) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  return wait_until_true([&] {
    const std::string s = read_file(stat);
    const size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
  }, limit);
}

}  // namespace vantiro::tally::testing
