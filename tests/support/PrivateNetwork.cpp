#include "PrivateNetwork.hpp"

#include <cstring>
#include <string>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace private_network {
namespace {

bool writeProcFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    (void)::close(fd);
    return ok;
}

} // namespace

bool setLoopbackUp(bool up)
{
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    struct ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        const int flags = up ? (request.ifr_flags | IFF_UP | IFF_RUNNING) : (request.ifr_flags & ~IFF_UP);
        request.ifr_flags = static_cast<short>(flags);
        ok = ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    }
    (void)::close(sock);
    return ok;
}

bool enter()
{
    if (::unshare(CLONE_NEWNET) == 0 && setLoopbackUp(true)) {
        return true;
    }
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        (void)writeProcFile("/proc/self/setgroups", "deny");
        (void)writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        (void)writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        return setLoopbackUp(true);
    }
    return false;
}

} // namespace private_network
