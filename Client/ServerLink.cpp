#include "ServerLink.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ClientLogic.hpp"
#include "Interrupts.hpp"
#include "TlsLink.hpp"

namespace serverlink {
namespace {

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as waiting without limit.
    return left > 0 ? static_cast<int>(left) : 0;
}

enum class Wait { Ready, TimedOut, Interrupted };

// Waits for `events` on the socket until the deadline, and for a Ctrl-C on
// `interrupts` (-1: none); the events that came are left in `got`.
Wait waitFor(int sock, short events, Clock::time_point deadline, int interrupts = -1, short *got = nullptr)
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

} // namespace

bool waitUntil(int sock, short events, Clock::time_point deadline)
{
    return waitFor(sock, events, deadline) == Wait::Ready;
}

namespace {

// The same on the connection: a Ctrl-C ends the program; false when the
// deadline passed.
bool waitOn(const Link &link, short events, Clock::time_point deadline, const Activity &activity)
{
    const Wait result = waitFor(link.sock, events, deadline, link.interrupts);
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

} // namespace

void reportAs(const std::string &who, std::string_view what)
{
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "%s: %.*s\n", who.c_str(), static_cast<int>(what.size()), what.data());
    std::exit(1);
}

namespace {

[[noreturn]] void reportLoss(client::Loss loss, int error, const Activity &activity, const std::string &who)
{
    reportAs(who, client::describeLoss(loss, error, activity.doing, activity.upload, kSilenceSeconds));
}

} // namespace

void failWith(const char *context)
{
    // Flushing may change errno, so it is put back before perror reads it.
    const int error = errno;
    (void)std::fflush(stdout);
    errno = error;
    std::perror(context);
    std::exit(1);
}

namespace {

// Over TLS: what one look at the session found. Data, or an end or a
// failure for the next read to report, is something to read; the
// protocol's own messages (new session tickets, say) are not.
bool tlsHasSomething(const Link &link)
{
    const tlslink::Io io = link.tls->peek();
    return io.status != tlslink::Status::WantRead && io.status != tlslink::Status::WantWrite;
}

} // namespace

bool readable(const Link &link, int milliseconds)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    if (link.tls == nullptr) {
        return waitUntil(link.sock, POLLIN, deadline);
    }
    for (;;) {
        if (link.tls->buffered()) {
            return true;
        }
        if (!waitUntil(link.sock, POLLIN, deadline)) {
            return false;
        }
        if (tlsHasSomething(link)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
    }
}

std::optional<short> watch(const Link &link, short events, int milliseconds)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (link.tls != nullptr && (events & POLLIN) != 0 && link.tls->buffered()) {
            return POLLIN;
        }
        short got = 0;
        switch (waitFor(link.sock, events, deadline, link.interrupts, &got)) {
        case Wait::Ready:
            break;
        case Wait::TimedOut:
            return 0;
        case Wait::Interrupted:
            return std::nullopt;
        }
        // Over TLS the protocol's own messages (a new session ticket, say)
        // are nothing to read for the caller.
        if (link.tls == nullptr || (got & POLLIN) == 0 || (got & (POLLHUP | POLLERR)) != 0 ||
            tlsHasSomething(link)) {
            return got;
        }
        got = static_cast<short>(got & ~POLLIN);
        if (got != 0 || Clock::now() >= deadline) {
            return got;
        }
    }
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
    // Each call starts a fresh 30 seconds. A caller that needs one bound over several reads passes
    // its own deadline to receiveBy.
    return receiveBy(link, buf, activity, Clock::now() + std::chrono::seconds(kSilenceSeconds));
}

namespace {

// One read through the TLS session: the bytes, 0 for a step that brought
// no data (wait and read again), or the end of the program.
std::size_t receiveTls(const Link &link, char (&buf)[proto::kReceiveBufferSize], const Activity &activity,
                       Clock::time_point deadline, bool endIsAnswer, bool &ended)
{
    const tlslink::Io io = link.tls->read(buf, sizeof buf);
    switch (io.status) {
    case tlslink::Status::Done:
        return io.bytes;
    case tlslink::Status::WantRead:
        return 0;
    case tlslink::Status::WantWrite:
        if (!waitOn(link, POLLOUT, deadline, activity)) {
            reportSilence(link, activity);
        }
        return 0;
    case tlslink::Status::Closed:
        if (endIsAnswer) {
            ended = true;
            return 0;
        }
        reportLoss(client::Loss::Closed, 0, activity, link.who);
    case tlslink::Status::Reset:
        reportLoss(client::Loss::Reset, ECONNRESET, activity, link.who);
    case tlslink::Status::Failed:
        reportLoss(client::Loss::Failed, io.error, activity, link.who);
    case tlslink::Status::Refused:
        break;
    }
    reportAs(link.who, io.words);
}

} // namespace

std::size_t receiveBy(const Link &link, char (&buf)[proto::kReceiveBufferSize], const Activity &activity,
                      Clock::time_point deadline, bool endIsAnswer)
{
    for (;;) {
        const bool buffered = link.tls != nullptr && link.tls->buffered();
        if (!buffered && !waitOn(link, POLLIN, deadline, activity)) {
            reportSilence(link, activity);
        }
        if (link.tls != nullptr) {
            bool ended = false;
            const std::size_t n = receiveTls(link, buf, activity, deadline, endIsAnswer, ended);
            if (n > 0 || ended) {
                return n;
            }
            continue;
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

bool closedByServer(const Link &link, int milliseconds)
{
    if (!readable(link, milliseconds)) {
        return false;
    }
    if (link.tls != nullptr) {
        const tlslink::Status status = link.tls->peek().status;
        return status == tlslink::Status::Closed || status == tlslink::Status::Reset;
    }
    char next = 0;
    for (;;) {
        const ssize_t n = ::recv(link.sock, &next, 1, MSG_PEEK | MSG_DONTWAIT);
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

long sendSome(const Link &link, const void *data, std::size_t length)
{
    if (link.tls != nullptr) {
        const tlslink::Io io = link.tls->write(data, length);
        switch (io.status) {
        case tlslink::Status::Done:
            return static_cast<long>(io.bytes);
        case tlslink::Status::WantRead:
        case tlslink::Status::WantWrite:
            return 0;
        case tlslink::Status::Closed:
            errno = EPIPE;
            return -1;
        case tlslink::Status::Reset:
            errno = ECONNRESET;
            return -1;
        case tlslink::Status::Failed:
            errno = io.error;
            return -1;
        case tlslink::Status::Refused:
            break;
        }
        reportAs(link.who, io.words);
    }
    for (;;) {
        const ssize_t n = ::send(link.sock, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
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
        const long n = sendSome(link, bytes + done, length - done);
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
    // SIOCOUTQ gives the bytes still in the send queue. A failed query also yields 0, so 0 alone
    // does not prove that the server has everything.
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
