// Preloaded into the server so that it runs as on a system without IPv6:
// an IPv6 socket cannot be created, every other one can.
#include <cerrno>
#include <dlfcn.h>
#include <sys/socket.h>

extern "C" int socket(int domain, int type, int protocol)
{
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    using Socket = int (*)(int, int, int);
    static const auto real = reinterpret_cast<Socket>(dlsym(RTLD_NEXT, "socket"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(domain, type, protocol);
}
