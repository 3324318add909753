#include "job_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fatal.h"

namespace vantiro::printing::testing {

JobListener::JobListener() {
  listen_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_) fatal("The test listener has no socket.");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the kernel picks a free port: parallel test processes never clash
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_.get(), 16) != 0) {
    fatal("The test listener cannot listen on 127.0.0.1.");
  }
  // With port 0 the chosen port is only known by asking the socket afterwards.
  socklen_t length = sizeof address;
  ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fatal("The test listener has no wake pipe.");
  wake_read_ = Fd(pipe_fds[0]);
  wake_write_ = Fd(pipe_fds[1]);
  thread_ = std::thread([this] { run(); });
}

JobListener::~JobListener() {
  const char byte = 0;
  // Any single byte makes the pipe readable, and nothing drains it, so every later poll in either
  // loop sees the stop request too.
  [[maybe_unused]] ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
  thread_.join();
}

size_t JobListener::count() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::optional<std::string> JobListener::wait_for(size_t index, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate returns at once when the job is already there and ignores spurious wakeups;
  // index 0 is the first completed connection.
  if (!arrived_.wait_for(lock, limit, [&] { return jobs_.size() > index; })) return std::nullopt;
  return jobs_[index];
}

void JobListener::run() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}}};
    // A timeout of -1 waits without end; EINTR retries, and any other poll failure ends the
    // thread.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake check comes before accept, so a stop request wins even when a connection is also
    // pending.
    if (fds[1].revents != 0) return;
    Fd connection(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // A failed accept is skipped and the loop polls again; only a stop during a read ends the
    // thread here.
    if (connection && !receive(connection.get())) return;
  }
}

// Reads one connection to its end; false when the listener is asked to stop meanwhile.
bool JobListener::receive(int connection) {
  std::string bytes;
  std::array<char, 65536> buffer;
  for (;;) {
    std::array<pollfd, 2> fds{{{connection, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t got = ::read(connection, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // Zero means the sender closed its side, which completes the job; a read error other than
    // EINTR also ends it, keeping what arrived.
    if (got <= 0) break;
    bytes.append(buffer.data(), static_cast<size_t>(got));
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(bytes));
  }
  // Notified after the lock is released, so woken waiters do not block on it at once.
  arrived_.notify_all();
  return true;
}

}  // namespace vantiro::printing::testing
