// Loopback sockets as the tests and the benchmark both use them: every wait
// has a deadline, so a peer that never answers fails the caller instead of
// hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

namespace loopback {

using Clock = std::chrono::steady_clock;

// True when `events` arrived on `fd` before the deadline.
bool waitFor(int fd, short events, Clock::time_point deadline);

struct sockaddr_in address(std::uint16_t port);

// `text`, an IPv4 or an IPv6 address, with `port`; false when it is neither.
bool socketAddress(const std::string &text, std::uint16_t port, struct sockaddr_storage &storage,
                   socklen_t &length);

// Connects the non-blocking socket `fd` to `peer`, giving up at the deadline,
// and leaves it blocking. 0, or the error (ETIMEDOUT at the deadline).
int connectByDeadline(int fd, const struct sockaddr_storage &peer, socklen_t length,
                      Clock::time_point deadline);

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
