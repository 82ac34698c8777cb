#include "ServerLink.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ClientLogic.hpp"
#include "Interrupts.hpp"

namespace serverlink {
namespace {

// Owns the result of a host lookup.
class AddressList {
public:
    explicit AddressList(struct addrinfo *first) : first_(first) {}
    AddressList(const AddressList &) = delete;
    AddressList &operator=(const AddressList &) = delete;
    ~AddressList() { ::freeaddrinfo(first_); }
    [[nodiscard]] const struct addrinfo *first() const { return first_; }

private:
    struct addrinfo *first_;
};

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

enum class Wait { Ready, TimedOut, Interrupted };

// Waits for `events` on the socket until the deadline, and for a Ctrl-C on
// `interrupts` (-1: none); the events that came are left in `got`.
Wait waitUntil(int sock, short events, Clock::time_point deadline, int interrupts = -1, short *got = nullptr)
{
    for (;;) {
        struct pollfd watches[2] = {{sock, events, 0}, {interrupts, POLLIN, 0}};
        const int ready = ::poll(watches, interrupts >= 0 ? 2 : 1, millisecondsUntil(deadline));
        if (ready < 0) {
            if (errno != EINTR) {
                failWith("poll");
            }
            continue;
        }
        if (interrupts >= 0 && watches[1].revents != 0 && interrupts::take(interrupts)) {
            return Wait::Interrupted;
        }
        if (watches[0].revents != 0) {
            if (got != nullptr) {
                *got = watches[0].revents;
            }
            return Wait::Ready;
        }
        if (Clock::now() >= deadline) {
            return Wait::TimedOut;
        }
    }
}

// The same on the connection: a Ctrl-C ends the program; false when the
// deadline passed.
bool waitOn(const Link &link, short events, Clock::time_point deadline, const Activity &activity)
{
    const Wait result = waitUntil(link.sock, events, deadline, link.interrupts);
    if (result == Wait::Interrupted) {
        reportInterrupted(link, activity);
    }
    return result == Wait::Ready;
}

// Bytes written to the connection that have not been sent yet.
std::size_t unsent(int sock)
{
    int queued = 0;
    if (::ioctl(sock, SIOCOUTQNSD, &queued) < 0 || queued < 0) {
        return 0;
    }
    return static_cast<std::size_t>(queued);
}

[[noreturn]] void reportAs(const std::string &who, std::string_view what)
{
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "%s: %.*s\n", who.c_str(), static_cast<int>(what.size()), what.data());
    std::exit(1);
}

[[noreturn]] void reportLoss(client::Loss loss, int error, const Activity &activity, const std::string &who)
{
    reportAs(who, client::describeLoss(loss, error, activity.doing, activity.upload, kSilenceSeconds));
}

// The system's description of an error as it reads within a line.
std::string lowerFirst(const char *text)
{
    std::string said = text;
    if (!said.empty() && said.front() >= 'A' && said.front() <= 'Z') {
        said.front() = static_cast<char>(said.front() - 'A' + 'a');
    }
    return said;
}

enum class Attempt { Connected, Refused, TimedOut, ResetOnceConnected };

// One connect to one address, bounded by `deadline`. Failures other than the
// time-out leave their context and errno in the arguments.
Attempt connectOnce(const struct addrinfo &address, Clock::time_point deadline, wire::Fd &sock,
                    const char *&context, int &error)
{
    sock = wire::Fd{::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                             address.ai_protocol)};
    if (!sock.valid()) {
        context = "open stream socket";
        error = errno;
        return Attempt::Refused;
    }
    context = "connecting stream socket";
    if (::connect(sock.get(), address.ai_addr, address.ai_addrlen) < 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            error = errno;
            return Attempt::Refused;
        }
        if (waitUntil(sock.get(), POLLOUT, deadline) != Wait::Ready) {
            return Attempt::TimedOut;
        }
        int failure = 0;
        socklen_t length = sizeof failure;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &failure, &length) < 0) {
            failure = errno;
        }
        // A reset comes only on a connection made: the server took it and
        // dropped it before the client looked.
        if (failure == ECONNRESET) {
            return Attempt::ResetOnceConnected;
        }
        if (failure != 0) {
            error = failure;
            return Attempt::Refused;
        }
    }
    // Reads and writes wait in poll, each with its own bound; the socket
    // itself blocks again.
    const int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        failWith("fcntl");
    }
    return Attempt::Connected;
}

} // namespace

void failWith(const char *context)
{
    const int error = errno;
    (void)std::fflush(stdout);
    errno = error;
    std::perror(context);
    std::exit(1);
}

wire::Fd connectToServer(const std::string &host, std::string_view program, const Activity &next)
{
    const std::string who = describeTarget(program, host);
    struct addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *found = nullptr;
    const std::string port = std::to_string(proto::kPort);
    const int looked = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (looked != 0 || found == nullptr) {
        const int error = errno;
        (void)std::fflush(stdout);
        // A name that does not exist is a wrong command line; a lookup that
        // may pass later (no resolver reachable now) is not.
        if (looked == 0 || looked == EAI_NONAME || looked == EAI_NODATA) {
            (void)std::fprintf(stderr, "%s unknown host.\n", host.c_str());
            std::exit(2);
        }
        const char *reason = looked == EAI_SYSTEM ? std::strerror(error) : ::gai_strerror(looked);
        (void)std::fprintf(stderr, "%s: %s\n", std::string(program).c_str(),
                           (host + ": " + lowerFirst(reason)).c_str());
        std::exit(1);
    }
    const AddressList addresses(found);
    int left = 0;
    for (const struct addrinfo *a = addresses.first(); a != nullptr; a = a->ai_next) {
        ++left;
    }
    // Every address gets an equal share of what is left of the bound, so an
    // address that never answers cannot use up the time of the next one,
    // and time a refused attempt leaves over goes to the others.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(kConnectSeconds);
    const char *context = "connecting stream socket";
    int error = ETIMEDOUT;
    bool timedOut = false;
    for (const struct addrinfo *a = addresses.first(); a != nullptr; a = a->ai_next, --left) {
        const Clock::time_point now = Clock::now();
        if (now >= end) {
            break;
        }
        const Clock::time_point deadline = now + (end - now) / left;
        wire::Fd sock;
        switch (connectOnce(*a, deadline, sock, context, error)) {
        case Attempt::Connected:
            return sock;
        case Attempt::ResetOnceConnected:
            reportLoss(client::Loss::Reset, ECONNRESET, next, who);
        case Attempt::TimedOut:
            timedOut = true;
            break;
        case Attempt::Refused:
            timedOut = false;
            break;
        }
    }
    if (timedOut) {
        reportAs(who, "no answer within " + std::to_string(kConnectSeconds) + " seconds");
    }
    (void)std::fflush(stdout);
    errno = error;
    std::perror(context);
    reportAs(who, lowerFirst(std::strerror(error)));
}

bool readable(int sock, int milliseconds)
{
    return waitUntil(sock, POLLIN, Clock::now() + std::chrono::milliseconds(milliseconds)) == Wait::Ready;
}

std::optional<short> watch(const Link &link, short events, int milliseconds)
{
    short got = 0;
    switch (waitUntil(link.sock, events, Clock::now() + std::chrono::milliseconds(milliseconds), link.interrupts,
                      &got)) {
    case Wait::Ready:
        return got;
    case Wait::TimedOut:
        return 0;
    case Wait::Interrupted:
        break;
    }
    return std::nullopt;
}

void reportInterrupted(const Link &link, const Activity &activity)
{
    bool mayBeStored = false;
    if (activity.upload) {
        // A reset drops what waits in the send queue; what has left may
        // still arrive, so only data not all sent is surely lost.
        const struct linger reset{1, 0};
        if (::setsockopt(link.sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) < 0) {
            failWith("setsockopt SO_LINGER");
        }
        mayBeStored = activity.dataWritten && unsent(link.sock) == 0;
    }
    (void)::close(link.sock);
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "%s: %s\n", link.who.c_str(),
                       client::describeInterrupt(activity.doing, activity.upload, mayBeStored).c_str());
    interrupts::endAsInterrupted();
}

std::size_t receive(const Link &link, char (&buf)[proto::kReceiveBufferSize], const Activity &activity)
{
    return receiveBy(link, buf, activity, Clock::now() + std::chrono::seconds(kSilenceSeconds));
}

std::size_t receiveBy(const Link &link, char (&buf)[proto::kReceiveBufferSize], const Activity &activity,
                      Clock::time_point deadline, bool endIsAnswer)
{
    for (;;) {
        if (!waitOn(link, POLLIN, deadline, activity)) {
            reportSilence(link, activity);
        }
        const ssize_t n = ::recv(link.sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            if (endIsAnswer) {
                return 0;
            }
            reportLoss(client::Loss::Closed, 0, activity, link.who);
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            continue;
        }
        reportLoss(errno == ECONNRESET ? client::Loss::Reset : client::Loss::Failed, errno, activity, link.who);
    }
}

bool closedByServer(int sock, int milliseconds)
{
    if (!readable(sock, milliseconds)) {
        return false;
    }
    char next = 0;
    for (;;) {
        const ssize_t n = ::recv(sock, &next, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A reset ends it as surely as a close.
        return n < 0 && errno == ECONNRESET;
    }
}

long sendSome(int sock, const void *data, std::size_t length)
{
    for (;;) {
        const ssize_t n = ::send(sock, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        return -1;
    }
}

void sendAll(const Link &link, const void *data, std::size_t length, const Activity &activity)
{
    const auto *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(kSilenceSeconds);
    while (done < length) {
        const long n = sendSome(link.sock, bytes + done, length - done);
        if (n < 0) {
            failWith("writing on stream socket");
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = Clock::now() + std::chrono::seconds(kSilenceSeconds);
            continue;
        }
        if (!waitOn(link, POLLOUT, deadline, activity)) {
            reportSilence(link, activity);
        }
    }
}

void sendAll(const Link &link, std::string_view message, const Activity &activity)
{
    sendAll(link, message.data(), message.size(), activity);
}

std::size_t unacknowledged(int sock)
{
    int queued = 0;
    if (::ioctl(sock, SIOCOUTQ, &queued) < 0 || queued < 0) {
        return 0;
    }
    return static_cast<std::size_t>(queued);
}

void reportSilence(const Link &link, const Activity &activity)
{
    reportLoss(client::Loss::Silent, 0, activity, link.who);
}

void reportProblem(const Link &link, std::string_view what) { reportAs(link.who, what); }

std::string describeTarget(std::string_view program, std::string_view host)
{
    return std::string(program) + ": " + std::string(host) + " port " + std::to_string(proto::kPort);
}

} // namespace serverlink
