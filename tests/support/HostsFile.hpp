// Host names of the test's own: a hosts file laid over /etc/hosts in a mount
// namespace of the test process's own, so the programs it starts from then
// on resolve those names through it and the machine's file is untouched.
#pragma once

#include <string>

#include "ScratchDir.hpp"

namespace testing_support {

class HostsFile {
public:
    // `contents` in the form of /etc/hosts ("::1 six.test\n"); the file
    // itself lives in `dir`.
    HostsFile(const scratch::Directory &dir, const std::string &contents);
    ~HostsFile();
    HostsFile(const HostsFile &) = delete;
    HostsFile &operator=(const HostsFile &) = delete;

    // Why the names are not in place (the test then skips); empty when they are.
    std::string why;

private:
    bool mounted_ = false;
};

} // namespace testing_support
