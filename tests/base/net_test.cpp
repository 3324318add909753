// Loopback connections with a deadline, against real sockets on 127.0.0.1.
#include "base/net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "base/fd.h"
#include "fixtures.h"

namespace vantiro {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackAddress, IsTheIpv4LoopbackInNetworkOrder) {
  const sockaddr_in address = loopback_address(9000);
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(address.sin_port), 9000);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x7F000001u);
}

TEST(CanConnectLoopback, AnswersWhetherSomethingListens) {
  uint16_t closed = 0;
  {
    vantiro::testing::LoopbackListener gone(16);
    closed = gone.port();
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
    vantiro::testing::LoopbackListener listener(16);
    EXPECT_EQ(can_connect_loopback(c.listening ? listener.port() : closed, c.limit), c.connects);
    if (!c.connects) continue;
    // The connection waits to be accepted: closed already, with nothing sent.
    UniqueFd connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection);
    char byte;
    EXPECT_EQ(::read(connection.get(), &byte, 1), 0) << "something was sent";
  }
}

// A listener that accepts nothing fills its queue: the next attempt gets no answer and gives
// up at its limit; once the queue is taken, a connection opens again.
TEST(CanConnectLoopback, APortThatAcceptsNothingGivesUpAtTheLimit) {
  vantiro::testing::LoopbackListener listener(0);
  ASSERT_TRUE(can_connect_loopback(listener.port(), 5s));
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) full = !can_connect_loopback(listener.port(), 300ms);
  ASSERT_TRUE(full) << "the listener's queue never filled";
  for (;;) {
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) break;
    UniqueFd taken(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  EXPECT_TRUE(can_connect_loopback(listener.port(), 5s));
}

}  // namespace
}  // namespace vantiro
