#include "listen/ServicePort.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "Protocol.hpp"

namespace server {
namespace {

// Connections the listener closed linger in TIME_WAIT for a minute; without
// this a restarted server could not bind its port until they are gone. Linux
// still refuses a second listener on the port.
void allowQuickRestart(int sock)
{
    const int on = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        std::perror("setsockopt SO_REUSEADDR");
    }
}

// With `ipv4Too`, IPv4 clients reach the IPv6 socket as ::ffff:a.b.c.d,
// whatever the system's default (net.ipv6.bindv6only) says; without, an
// IPv6 address the operator named ("::" too) is IPv6's alone, so that the
// IPv4 addresses named beside it bind sockets of their own.
void acceptIpv4Too(int sock, bool ipv4Too)
{
    const int only = ipv4Too ? 0 : 1;
    if (::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) < 0) {
        std::perror("setsockopt IPV6_V6ONLY");
    }
}

// The largest queue the system allows: a burst of clients that arrives
// while the listener forks would otherwise lose its handshakes. A failure
// here shows up at the first accept.
void listenWithLargestQueue(int sock) { (void)::listen(sock, SOMAXCONN); }

// The words the server has always printed, and then, for the operator, the
// port, the address (none: every address) and the system's reason.
[[noreturn]] void failToListen(const char *context, const char *address, int error)
{
    std::printf("%s", context);
    (void)std::fflush(stdout);
    if (address == nullptr) {
        (void)std::fprintf(stderr, "server: cannot listen on port %d: %s\n", static_cast<int>(proto::kPort),
                           std::strerror(error));
    } else {
        (void)std::fprintf(stderr, "server: cannot listen on %s port %d: %s\n", address,
                           static_cast<int>(proto::kPort), std::strerror(error));
    }
    std::exit(1);
}

constexpr const char *kBindContext = "bind socket to server_addr";
constexpr const char *kSocketContext = "open stream socket";

void bindOrFail(int sock, const void *address, socklen_t length, const char *named)
{
    if (::bind(sock, static_cast<const struct sockaddr *>(address), length) < 0) {
        failToListen(kBindContext, named, errno);
    }
}

// Empty when the system has no IPv6 to listen on; any other failure ends
// the program as a failed bind.
wire::Fd openDualStackListener()
{
    wire::Fd sock{::socket(AF_INET6, SOCK_STREAM, 0)};
    if (!sock.valid()) {
        return sock;
    }
    allowQuickRestart(sock.get());
    acceptIpv4Too(sock.get(), true);
    struct sockaddr_in6 server_addr{};
    server_addr.sin6_family = AF_INET6;
    server_addr.sin6_addr = in6addr_any;
    server_addr.sin6_port = htons(proto::kPort);
    if (::bind(sock.get(), reinterpret_cast<struct sockaddr *>(&server_addr), sizeof server_addr) < 0) {
        if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) {
            return wire::Fd{};
        }
        failToListen(kBindContext, nullptr, errno);
    }
    listenWithLargestQueue(sock.get());
    return sock;
}

wire::Fd openIpv4Listener()
{
    wire::Fd sock_server{::socket(AF_INET, SOCK_STREAM, 0)};
    if (!sock_server.valid()) {
        failToListen(kSocketContext, nullptr, errno);
    }
    allowQuickRestart(sock_server.get());
    struct sockaddr_in server_addr{};
    server_addr.sin_family = AF_INET;
    server_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    server_addr.sin_port = htons(proto::kPort);
    bindOrFail(sock_server.get(), &server_addr, sizeof server_addr, nullptr);
    listenWithLargestQueue(sock_server.get());
    return sock_server;
}

// A socket on one address the operator named.
wire::Fd openListenerOn(const ListenAddress &listen)
{
    wire::Fd sock{::socket(listen.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)};
    if (!sock.valid()) {
        failToListen(kSocketContext, listen.text.c_str(), errno);
    }
    allowQuickRestart(sock.get());
    if (listen.ipv6) {
        acceptIpv4Too(sock.get(), false);
        struct sockaddr_in6 server_addr{};
        server_addr.sin6_family = AF_INET6;
        std::memcpy(&server_addr.sin6_addr, listen.address, sizeof server_addr.sin6_addr);
        server_addr.sin6_port = htons(proto::kPort);
        bindOrFail(sock.get(), &server_addr, sizeof server_addr, listen.text.c_str());
    } else {
        struct sockaddr_in server_addr{};
        server_addr.sin_family = AF_INET;
        std::memcpy(&server_addr.sin_addr, listen.address, sizeof server_addr.sin_addr);
        server_addr.sin_port = htons(proto::kPort);
        bindOrFail(sock.get(), &server_addr, sizeof server_addr, listen.text.c_str());
    }
    listenWithLargestQueue(sock.get());
    return sock;
}

} // namespace

std::vector<wire::Fd> openListeners(const std::vector<ListenAddress> &addresses)
{
    std::vector<wire::Fd> listeners;
    if (addresses.empty()) {
        wire::Fd dualStack = openDualStackListener();
        listeners.push_back(dualStack.valid() ? std::move(dualStack) : openIpv4Listener());
        return listeners;
    }
    for (const ListenAddress &listen : addresses) {
        listeners.push_back(openListenerOn(listen));
    }
    return listeners;
}

} // namespace server
