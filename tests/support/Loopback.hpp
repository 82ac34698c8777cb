// Loopback sockets as the tests and the benchmark both use them: every wait
// has a deadline, so a peer that never answers fails the caller instead of
// hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

namespace loopback {

using Clock = std::chrono::steady_clock;

// True when `events` arrived on `fd` before the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline);

struct sockaddr_in address(std::uint16_t port);

// One blocking connect to 127.0.0.1:`port` that gives up at the deadline.
// Returns the connected socket, or -1 with errno (ETIMEDOUT at the deadline).
int connectOnce(std::uint16_t port, Clock::time_point deadline);

// Sends every byte, retrying short counts and EINTR, never raising SIGPIPE.
// False with errno when a send fails.
bool sendAll(int fd, const void *data, std::size_t length);

// A socket listening on 127.0.0.1:`port`, with address reuse so a run can
// follow another at once; -1 with errno.
int listenOn(std::uint16_t port, int backlog);

} // namespace loopback
