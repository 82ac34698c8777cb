#include "Listener.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Protocol.hpp"
#include "ServerIo.hpp"
#include "Session.hpp"

namespace server {
namespace {

// The address part of a socket address, whatever its family.
void *get_in_addr(struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        return &reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr;
    }
    return &reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_addr;
}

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

// Running out of descriptors or memory makes accept fail at once until some
// serving process ends; a short pause keeps the listener from spinning.
void pauseWhenOutOfResources(int acceptError)
{
    constexpr useconds_t kPauseMicroseconds = 100 * 1000;
    if (acceptError == EMFILE || acceptError == ENFILE || acceptError == ENOBUFS ||
        acceptError == ENOMEM) {
        (void)::usleep(kPauseMicroseconds);
    }
}

constexpr const char kConnectionLinePrefix[] = "server: got connection from ";

} // namespace

wire::Fd openListener()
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
        std::printf("bind socket to server_addr");
        std::exit(1);
    }
    // The largest queue the system allows: a burst of clients that arrives
    // while the listener forks would otherwise lose its handshakes. A failure
    // here shows up at the first accept.
    (void)::listen(sock_server.get(), SOMAXCONN);
    return sock_server;
}

[[noreturn]] void acceptForever(wire::Fd &sock_server, const ServerOptions &options)
{
    for (;;) {
        struct sockaddr_storage their_addr{};
        socklen_t sin_size = sizeof their_addr;
        wire::Fd sock_client{
            ::accept(sock_server.get(), reinterpret_cast<struct sockaddr *>(&their_addr), &sin_size)};
        if (!sock_client.valid()) {
            const int acceptError = errno;
            std::perror("accept");
            pauseWhenOutOfResources(acceptError);
            continue;
        }
        char s[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(their_addr.ss_family,
                        get_in_addr(reinterpret_cast<struct sockaddr *>(&their_addr)), s,
                        sizeof s) == nullptr) {
            std::perror("inet_ntop");
        }
        // One write from the stack: the listener touches no stdio state
        // between forks, so it copies no shared page back per connection, and
        // the stdout buffer a serving process inherits is always empty.
        char line[sizeof kConnectionLinePrefix + INET6_ADDRSTRLEN + 1];
        const int length = std::snprintf(line, sizeof line, "%s%s\n", kConnectionLinePrefix, s);
        if (length > 0) {
            writeOut(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The listener belongs to the parent; a child holding it would keep
            // the port bound after the listener is gone.
            sock_server.reset();
            serveConnection(std::move(sock_client), options);
        }
        // The parent's copy of the connection closes here, also when fork failed.
    }
}

} // namespace server
