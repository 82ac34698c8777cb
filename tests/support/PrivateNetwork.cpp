/*
 * Gives the process a network namespace and, for an ordinary user, the user namespace that permits
 * it. enter() comes first and may leave the caller mapped to id 0; mapCallerToOwnIds() can later
 * undo that view by reading the maps through outerId() and nesting a second user namespace. Both
 * change the whole process for good.
 */
#include "PrivateNetwork.hpp"

#include <cstring>
#include <fstream>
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
    // One write carries the whole text, since the kernel takes an id map in a single write; a
    // short count is a failure.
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
    // The current flags are read first so that only the up and running bits change.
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
    // Read before unshare: in a new user namespace without a map both would come back as the
    // overflow id.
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

bool outerId(const char *mapPath, unsigned long inner, unsigned long &outer)
{
    std::ifstream map(mapPath);
    unsigned long first = 0;
    unsigned long parent = 0;
    unsigned long count = 0;
    while (map >> first >> parent >> count) {
        // The first test keeps the unsigned subtraction from wrapping. With the map line "0 1000
        // 1", inner 0 gives outer 1000 and inner 1 is not mapped.
        if (inner >= first && inner - first < count) {
            outer = parent + (inner - first);
            return true;
        }
    }
    return false;
}

bool mapCallerToOwnIds()
{
    // The ids the caller has outside, where enter() mapped it to 0.
    unsigned long uid = 0;
    unsigned long gid = 0;
    // The lookup must precede unshare, because the new namespace starts with empty maps.
    if (::geteuid() != 0 || ::getegid() != 0 || !outerId("/proc/self/uid_map", 0, uid) ||
        !outerId("/proc/self/gid_map", 0, gid)) {
        return false;
    }
    if (::unshare(CLONE_NEWUSER) != 0) {
        return false;
    }
    // Already denied in the parent namespace, where it stays denied.
    (void)writeProcFile("/proc/self/setgroups", "deny");
    // For outer id 1000 this writes "1000 0 1": 1000 inside stands for 0 in the parent namespace.
    return writeProcFile("/proc/self/uid_map", std::to_string(uid) + " 0 1") &&
           writeProcFile("/proc/self/gid_map", std::to_string(gid) + " 0 1");
}

} // namespace private_network
