#include "HostsFile.hpp"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

#include "TestSupport.hpp"

namespace testing_support {

HostsFile::HostsFile(const scratch::Directory &dir, const std::string &contents)
{
    if (!enterPrivateMounts()) {
        why = "no private mount namespace here";
        return;
    }
    const std::string hosts = dir.file("hosts");
    writeFile(hosts, contents);
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        why = std::string("cannot put a hosts file in place: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

HostsFile::~HostsFile()
{
    if (mounted_) {
        (void)::umount2("/etc/hosts", MNT_DETACH);
    }
}

} // namespace testing_support
