/*
 * Makes TCP sockets on the IPv4 loopback and bounds connecting by an absolute point in time, so
 * nested calls share one limit instead of adding theirs up. connectOnce opens a non-blocking
 * socket and passes it to connectByDeadline, which sleeps in waitFor and returns an error number;
 * connectOnce turns that into -1 and errno. socketAddress is the one place that also takes IPv6,
 * for callers that bring a socket and peer of their own.
 */
#include "Loopback.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

bool waitFor(int fd, short events, Clock::time_point deadline)
{
    // poll reports POLLERR and POLLHUP unasked, so true can also mean that the descriptor failed;
    // the caller's next call on it tells which.
    struct pollfd p{fd, events, 0};
    for (;;) {
        // Worked out anew on each turn, so a signal does not lengthen the wait. A deadline already
        // past gives 0, which still checks the descriptor once without sleeping.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r > 0;
    }
}

struct sockaddr_in address(std::uint16_t port)
{
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool socketAddress(const std::string &text, std::uint16_t port, struct sockaddr_storage &storage,
                   socklen_t &length)
{
    // Zeroing leaves the IPv6 flow and scope fields at 0, which nothing below sets.
    storage = {};
    auto *in = reinterpret_cast<struct sockaddr_in *>(&storage);
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
    if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        length = sizeof *in;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        length = sizeof *in6;
        return true;
    }
    return false;
}

int connectByDeadline(int fd, const struct sockaddr_storage &peer, socklen_t length, Clock::time_point deadline)
{
    int error = 0;
    if (::connect(fd, reinterpret_cast<const struct sockaddr *>(&peer), length) < 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // Stands unless the socket becomes writable in time; SO_ERROR then replaces it with 0
            // for a connection made, or with the reason, such as ECONNREFUSED.
            error = ETIMEDOUT;
            if (waitFor(fd, POLLOUT, deadline)) {
                socklen_t errorLength = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &errorLength) < 0) {
                    error = errno;
                }
            }
        }
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (error == 0 && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)) {
        error = errno;
    }
    return error;
}

int connectOnce(std::uint16_t port, Clock::time_point deadline)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_storage peer{};
    const struct sockaddr_in addr = address(port);
    std::memcpy(&peer, &addr, sizeof addr);
    const int error = connectByDeadline(fd, peer, sizeof addr, deadline);
    if (error != 0) {
        (void)::close(fd);
        // close may change errno, so the connect error is put back after it.
        errno = error;
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const void *data, std::size_t length)
{
    const auto *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // After a short count the next send starts where this one stopped: of 10 bytes with 4
        // taken, it offers the 6 from offset 4.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int listenOn(std::uint16_t port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    const struct sockaddr_in addr = address(port);
    // Address reuse has to be set before bind, which is the call that looks at it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        ::bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) < 0 ||
        ::listen(fd, backlog) < 0) {
        const int error = errno;
        (void)::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace loopback
