#include "proxy/ProxyIntake.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "core/ServerIo.hpp"
#include "proxy/ProxyHeader.hpp"

namespace server {
namespace {

// Descriptors the listener keeps free whatever waits: one to accept the next
// connection (and tell it that the server is busy), and room for what the
// libraries it calls may open.
constexpr int kSpareDescriptors = 16;

// One line of the listener's own, in one write.
void logDrop(const WaitingConnection &connection, std::string_view why)
{
    char line[sizeof connection.balancer.text + 160];
    const int length = std::snprintf(line, sizeof line, "server: dropped connection from %s: %.*s\n",
                                     connection.balancer.text, static_cast<int>(why.size()), why.data());
    if (length > 0) {
        writeOut(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    }
}

enum class HeaderRead { Waiting, Complete, Dropped };

void drop(WaitingConnection &connection, std::string_view why)
{
    logDrop(connection, why);
    connection.sock.reset();
    // Its buffer goes back at once, not when the list is next compacted.
    std::vector<unsigned char>().swap(connection.header.bytes);
}

// Takes what has arrived of the header, asking each time for no more bytes
// than the parser says every valid header still needs, so not one byte of
// the client's is taken from the socket. Each read returns at once.
HeaderRead readHeader(WaitingConnection &connection, ProxyHeader &header)
{
    ProxyHeaderReader &reader = connection.header;
    for (;;) {
        header = judgeProxyHeader(reader);
        if (header.state == ProxyState::Complete) {
            return HeaderRead::Complete;
        }
        if (header.state == ProxyState::Malformed) {
            drop(connection, header.reason);
            return HeaderRead::Dropped;
        }
        const std::size_t had = reader.bytes.size();
        const std::size_t wanted = proxyBytesWanted(reader);
        if (wanted > kProxyHeaderMaxLength - had) {
            // The parser never asks for this; the bound holds regardless.
            drop(connection, "PROXY header longer than the protocol allows");
            return HeaderRead::Dropped;
        }
        // Within the room taken at the start: the vector never grows again.
        reader.bytes.resize(had + wanted);
        const ssize_t n = ::recv(connection.sock.get(), reader.bytes.data() + had, wanted, MSG_DONTWAIT);
        const int readError = errno;
        reader.bytes.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            drop(connection, "closed before its PROXY header was complete");
            return HeaderRead::Dropped;
        }
        if (readError == EINTR) {
            continue;
        }
        if (readError == EAGAIN || readError == EWOULDBLOCK) {
            return HeaderRead::Waiting;
        }
        char why[128];
        (void)std::snprintf(why, sizeof why, "reading its PROXY header: %s", std::strerror(readError));
        drop(connection, why);
        return HeaderRead::Dropped;
    }
}

// The client the header names, in the form the listener keys and logs its
// peers in; a header without a usable address stands for the balancer.
PeerAddress clientOf(const ProxyHeader &header, const PeerAddress &balancer)
{
    if (header.family == ProxyFamily::None) {
        return balancer;
    }
    struct sockaddr_storage storage{};
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, header.source, sizeof header.source);
    in6->sin6_port = htons(header.sourcePort);
    PeerAddress client;
    (void)peerAddressOf(storage, client);
    return client;
}

} // namespace

ProxyIntake openProxyIntake(const ServerOptions &options)
{
    ProxyIntake intake;
    if (options.proxyProtocolFrom.empty()) {
        return intake;
    }
    intake.headerMax = static_cast<std::size_t>(options.proxyHeaderMax);
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) < 0) {
        std::perror("getrlimit RLIMIT_NOFILE");
        limit.rlim_cur = 1024;
    }
    const rlim_t ceiling = std::min<rlim_t>(limit.rlim_cur, INT_MAX);
    intake.highestWaitingDescriptor = static_cast<int>(ceiling) - kSpareDescriptors;
    return intake;
}

bool fromTrustedBalancer(const PeerAddress &peer, const ServerOptions &options)
{
    if (options.proxyProtocolFrom.empty()) {
        return false;
    }
    unsigned char address[16];
    std::memcpy(address, peer.bytes.data(), sizeof address);
    return inNetworks(address, options.proxyProtocolFrom);
}

bool roomToWait(const ProxyIntake &intake, const wire::Fd &sock, const PeerAddress &balancer)
{
    // Descriptors are handed out lowest first: a high number means that
    // nearly every one below it is taken.
    if (sock.get() <= intake.highestWaitingDescriptor) {
        return true;
    }
    char line[sizeof balancer.text + 160];
    const int length = std::snprintf(line, sizeof line,
                                     "server: busy: refused connection from %s: %zu connections waiting for "
                                     "their PROXY header take the descriptors the listener may have\n",
                                     balancer.text, intake.waiting.size());
    if (length > 0) {
        writeOut(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    }
    return false;
}

void startWaiting(ProxyIntake &intake, wire::Fd sock, const PeerAddress &balancer)
{
    WaitingConnection connection;
    connection.sock = std::move(sock);
    connection.balancer = balancer;
    connection.header = startProxyHeader(intake.headerMax);
    connection.deadline = IntakeClock::now() + std::chrono::seconds{kProxyHeaderTimeoutSeconds};
    intake.waiting.push_back(std::move(connection));
}

void watchWaiting(const ProxyIntake &intake, PollList &watched)
{
    for (const WaitingConnection &connection : intake.waiting) {
        watched.push_back({connection.sock.get(), POLLIN, 0});
    }
}

int millisecondsToNextDeadline(const ProxyIntake &intake)
{
    if (intake.waiting.empty()) {
        return -1;
    }
    IntakeClock::time_point nearest = intake.waiting.front().deadline;
    for (const WaitingConnection &connection : intake.waiting) {
        nearest = std::min(nearest, connection.deadline);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - IntakeClock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

std::vector<ProxiedConnection> takeHeaders(ProxyIntake &intake, const struct pollfd *polled)
{
    std::vector<ProxiedConnection> complete;
    const IntakeClock::time_point now = IntakeClock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < intake.waiting.size(); ++i) {
        WaitingConnection &connection = intake.waiting[i];
        ProxyHeader header;
        HeaderRead read = HeaderRead::Waiting;
        if (polled[i].revents != 0) {
            read = readHeader(connection, header);
        }
        // The deadline is for the whole header, however it trickles in.
        if (read == HeaderRead::Waiting && now >= connection.deadline) {
            char why[64];
            (void)std::snprintf(why, sizeof why, "no complete PROXY header within %d seconds",
                                kProxyHeaderTimeoutSeconds);
            drop(connection, why);
            read = HeaderRead::Dropped;
        }
        if (read == HeaderRead::Complete) {
            complete.push_back({std::move(connection.sock), clientOf(header, connection.balancer),
                                header.command != ProxyCommand::Local, header.tls, connection.balancer});
        } else if (read == HeaderRead::Waiting) {
            if (kept != i) {
                intake.waiting[kept] = std::move(connection);
            }
            ++kept;
        }
    }
    const bool dropped = kept + complete.size() < intake.waiting.size();
    intake.waiting.resize(kept);
    // The heap a dropped header took goes back to the system at once, also
    // while other connections still wait (freed memory below a buffer still
    // held would otherwise stay with the listener): every later fork copies
    // the listener's page tables, so a listener left large forks slowly for
    // good.
    if (dropped) {
        (void)::malloc_trim(0);
    }
    return complete;
}

void leaveWaitingConnections(ProxyIntake &intake) { intake.waiting.clear(); }

} // namespace server
