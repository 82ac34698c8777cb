#include "ServerConnect.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ClientLogic.hpp"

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
        if (!waitUntil(sock.get(), POLLOUT, deadline)) {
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
            reportAs(who, client::describeLoss(client::Loss::Reset, ECONNRESET, next.doing, next.upload, kSilenceSeconds));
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

tlslink::Context prepareTls(const client::TlsOptions &options, const std::string &who)
{
    tlslink::Prepared prepared = tlslink::prepare(options);
    if (!prepared.failure.empty()) {
        reportAs(who, prepared.failure);
    }
    return std::move(prepared.context);
}

std::unique_ptr<tlslink::Session> startTls(const tlslink::Context &context, int sock, const std::string &host,
                                           const std::string &who, const Activity &next)
{
    if (!context.on()) {
        return nullptr;
    }
    auto session = std::make_unique<tlslink::Session>(context, sock, host);
    if (!session->failure().empty()) {
        reportAs(who, session->failure());
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kConnectSeconds);
    for (;;) {
        const tlslink::Io io = session->handshake();
        short wanted = 0;
        switch (io.status) {
        case tlslink::Status::Done:
            return session;
        case tlslink::Status::WantRead:
            wanted = POLLIN;
            break;
        case tlslink::Status::WantWrite:
            wanted = POLLOUT;
            break;
        case tlslink::Status::Closed:
            reportAs(who, "the server closed the connection during the TLS handshake");
        case tlslink::Status::Reset:
            reportAs(who, client::describeLoss(client::Loss::Reset, ECONNRESET, next.doing, next.upload,
                                               kSilenceSeconds));
        case tlslink::Status::Failed:
            errno = io.error;
            failWith("TLS handshake");
        case tlslink::Status::Refused:
            reportAs(who, io.words);
        }
        if (!waitUntil(sock, wanted, deadline)) {
            reportAs(who, "no TLS handshake within " + std::to_string(kConnectSeconds) + " seconds");
        }
    }
}

} // namespace serverlink
