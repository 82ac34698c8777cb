#include "listen/Manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#if IT_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace server {

#if IT_WITH_SYSTEMD
namespace {

// libsystemd, loaded only when a manager has left its variables, and only
// for as long as it is used. Linked into the program, it and the libraries
// it needs would be mapped into the listener for good and copied by every
// fork: a third fewer greetings per second.
class Libsystemd {
    // First, so that it is open before the symbols below are looked up.
    void *handle_;

    template <typename Function>
    Function symbol(const char *name) const
    {
        return handle_ == nullptr ? nullptr : reinterpret_cast<Function>(::dlsym(handle_, name));
    }

public:
    Libsystemd()
        : handle_(::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL)),
          listenFds(symbol<decltype(&sd_listen_fds)>("sd_listen_fds")),
          isSocketInet(symbol<decltype(&sd_is_socket_inet)>("sd_is_socket_inet")),
          notify(symbol<decltype(&sd_notify)>("sd_notify"))
    {
    }
    ~Libsystemd()
    {
        if (handle_ != nullptr) {
            (void)::dlclose(handle_);
        }
    }
    Libsystemd(const Libsystemd &) = delete;
    Libsystemd &operator=(const Libsystemd &) = delete;

    [[nodiscard]] bool usable() const { return listenFds != nullptr && isSocketInet != nullptr && notify != nullptr; }

    const decltype(&sd_listen_fds) listenFds;
    const decltype(&sd_is_socket_inet) isSocketInet;
    const decltype(&sd_notify) notify;
};

// Listening, a stream, the Internet (IPv4 or IPv6), and TCP rather than
// another stream protocol of that family.
bool isListeningTcpSocket(const Libsystemd &systemd, int fd)
{
    if (systemd.isSocketInet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
        return false;
    }
    int protocol = 0;
    socklen_t length = sizeof protocol;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) == 0 && protocol == IPPROTO_TCP;
}

} // namespace

std::vector<wire::Fd> passedListeners()
{
    std::vector<wire::Fd> listeners;
    if (std::getenv("LISTEN_FDS") == nullptr) {
        return listeners;
    }
    const Libsystemd systemd;
    if (!systemd.usable()) {
        (void)std::fprintf(stderr, "server: cannot take the sockets passed by the service manager: %s\n",
                           "libsystemd.so.0 cannot be loaded");
        std::exit(1);
    }
    const int count = systemd.listenFds(1);
    if (count < 0) {
        (void)std::fprintf(stderr, "server: cannot take the sockets passed by the service manager: %s\n",
                           std::strerror(-count));
        std::exit(1);
    }
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        listeners.emplace_back(fd);
    }
    for (const wire::Fd &listener : listeners) {
        if (!isListeningTcpSocket(systemd, listener.get())) {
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
    if (std::getenv("NOTIFY_SOCKET") == nullptr) {
        return;
    }
    // A manager that cannot be told is no reason to stop serving.
    const Libsystemd systemd;
    if (systemd.usable()) {
        (void)systemd.notify(0, news == ManagerNews::Ready ? "READY=1" : "STOPPING=1");
    }
}

#else
// Built without libsystemd's header (a machine without libsystemd-dev; the
// configure step said so): the server opens its own port and tells no one.
// A manager that passes sockets expects them served; binding the port it
// holds would fail later and less clearly, so that start is refused now.
std::vector<wire::Fd> passedListeners()
{
    if (std::getenv("LISTEN_FDS") != nullptr) {
        (void)std::fprintf(stderr, "server: cannot take the sockets passed by the service manager: %s\n",
                           "built without socket activation (libsystemd-dev was missing)");
        std::exit(1);
    }
    return {};
}

void tellManager(ManagerNews /*news*/) {}
#endif

} // namespace server
