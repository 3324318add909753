#pragma once
// Loopback TCP: the address of a port on 127.0.0.1, and whether something accepts connections
// there. Nothing here looks a name up or leaves the computer.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>

namespace vantiro {

// 127.0.0.1 on `port` (0: any free port, for bind).
sockaddr_in loopback_address(uint16_t port);

// Whether a TCP connection to 127.0.0.1 on the port (IPv4 only) opens within `limit`. The
// connection is closed at once, with nothing sent. The limit is a deadline for the whole
// attempt, a signal included: an interrupted connect goes on in the background and the wait
// goes on with the time that is left. A refused connection answers false at once; a port
// that accepts nothing (a full backlog) answers false when the limit has passed.
bool can_connect_loopback(uint16_t port, std::chrono::nanoseconds limit);

}  // namespace vantiro
