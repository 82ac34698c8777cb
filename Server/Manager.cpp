#include "Manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

namespace server {
namespace {

// Listening, a stream, the Internet (IPv4 or IPv6), and TCP rather than
// another stream protocol of that family.
bool isListeningTcpSocket(int fd)
{
    if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
        return false;
    }
    int protocol = 0;
    socklen_t length = sizeof protocol;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == IPPROTO_TCP;
}

} // namespace

std::vector<wire::Fd> passedListeners()
{
    const int count = sd_listen_fds(1);
    if (count < 0) {
        (void)std::fprintf(stderr, "server: cannot take the sockets passed by the service manager: %s\n",
                           std::strerror(-count));
        std::exit(1);
    }
    std::vector<wire::Fd> listeners;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        listeners.emplace_back(fd);
    }
    for (const wire::Fd &listener : listeners) {
        if (!isListeningTcpSocket(listener.get())) {
            (void)std::fprintf(stderr,
                               "server: descriptor %d passed by the service manager is not a "
                               "listening TCP socket\n",
                               listener.get());
            std::exit(1);
        }
    }
    return listeners;
}

void tellManager(ManagerNews news)
{
    // Without NOTIFY_SOCKET this sends nothing. A manager that cannot be
    // told is no reason to stop serving.
    (void)sd_notify(0, news == ManagerNews::Ready ? "READY=1" : "STOPPING=1");
}

} // namespace server
