#include "listen/ServicePort.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

// IPv4 clients reach the IPv6 socket as ::ffff:a.b.c.d, whatever the
// system's default (net.ipv6.bindv6only) says.
void acceptIpv4Too(int sock)
{
    const int off = 0;
    if (::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
        std::perror("setsockopt IPV6_V6ONLY");
    }
}

// The largest queue the system allows: a burst of clients that arrives
// while the listener forks would otherwise lose its handshakes. A failure
// here shows up at the first accept.
void listenWithLargestQueue(int sock) { (void)::listen(sock, SOMAXCONN); }

[[noreturn]] void failToBind()
{
    std::printf("bind socket to server_addr");
    std::exit(1);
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
    acceptIpv4Too(sock.get());
    struct sockaddr_in6 server_addr{};
    server_addr.sin6_family = AF_INET6;
    server_addr.sin6_addr = in6addr_any;
    server_addr.sin6_port = htons(proto::kPort);
    if (::bind(sock.get(), reinterpret_cast<struct sockaddr *>(&server_addr), sizeof server_addr) < 0) {
        if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) {
            return wire::Fd{};
        }
        failToBind();
    }
    listenWithLargestQueue(sock.get());
    return sock;
}

wire::Fd openIpv4Listener()
{
    wire::Fd sock_server{::socket(AF_INET, SOCK_STREAM, 0)};
    if (!sock_server.valid()) {
        std::printf("open stream socket");
        std::exit(1);
    }
    allowQuickRestart(sock_server.get());
    struct sockaddr_in server_addr{};
    server_addr.sin_family = AF_INET;
    server_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    server_addr.sin_port = htons(proto::kPort);
    if (::bind(sock_server.get(), reinterpret_cast<struct sockaddr *>(&server_addr),
               sizeof server_addr) < 0) {
        failToBind();
    }
    listenWithLargestQueue(sock_server.get());
    return sock_server;
}

} // namespace

std::vector<wire::Fd> openListeners()
{
    std::vector<wire::Fd> listeners;
    wire::Fd dualStack = openDualStackListener();
    listeners.push_back(dualStack.valid() ? std::move(dualStack) : openIpv4Listener());
    return listeners;
}

} // namespace server
