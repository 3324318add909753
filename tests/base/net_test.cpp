// Loopback connections with a deadline, against real sockets on 127.0.0.1.
#include "base/net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/fd.h"

namespace vantiro {
namespace {

using namespace std::chrono_literals;

// A socket listening on 127.0.0.1 (any free port) that accepts nothing by itself.
struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
};

Listener listen_loopback(int backlog) {
  Listener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback_address(0);
  EXPECT_EQ(::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(l.fd.get(), backlog), 0);
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  l.port = ntohs(address.sin_port);
  return l;
}

TEST(LoopbackAddress, IsTheIpv4LoopbackInNetworkOrder) {
  const sockaddr_in address = loopback_address(9000);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(address.sin_port), 9000);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x7F000001u);
}

TEST(CanConnectLoopback, AnswersWhetherSomethingListens) {
  uint16_t closed = 0;
  {
    Listener gone = listen_loopback(16);
    closed = gone.port;
  }
  struct Case {
    const char* name;
    bool listening;
    std::chrono::nanoseconds limit;
    bool connects;
  } cases[] = {
      {"a listener", true, 1500ms, true},
      {"a listener, a short limit", true, 300ms, true},
      {"nothing listens", false, 1500ms, false},
      {"nothing listens, a long limit", false, 1h, false},  // refused at once, not waited out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener = listen_loopback(16);
    EXPECT_EQ(can_connect_loopback(c.listening ? listener.port : closed, c.limit), c.connects);
    if (!c.connects) continue;
    // The connection waits to be accepted: closed already, with nothing sent.
    UniqueFd connection(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection);
    char byte;
    EXPECT_EQ(::read(connection.get(), &byte, 1), 0) << "something was sent";
  }
}

// A listener that accepts nothing fills its queue: the next attempt gets no answer and gives
// up at its limit; once the queue is taken, a connection opens again.
TEST(CanConnectLoopback, APortThatAcceptsNothingGivesUpAtTheLimit) {
  Listener listener = listen_loopback(0);
  ASSERT_TRUE(can_connect_loopback(listener.port, 5s));
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) full = !can_connect_loopback(listener.port, 300ms);
  ASSERT_TRUE(full) << "the listener's queue never filled";
  for (;;) {
    pollfd p{listener.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) break;
    UniqueFd taken(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  EXPECT_TRUE(can_connect_loopback(listener.port, 5s));
}

}  // namespace
}  // namespace vantiro
