#include "Spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace spawn {

pid_t start(const std::vector<std::string> &argv, const std::string &workingDirectory,
            Streams streams, const Setup &setup)
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    const char *directory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
    // Buffered output would otherwise be written twice, once by the child.
    (void)std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        if (::dup2(streams.in, STDIN_FILENO) < 0 || ::dup2(streams.out, STDOUT_FILENO) < 0 ||
            ::dup2(streams.err, STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        // Nothing the caller left open reaches the program.
        ::closefrom(3);
        for (const int fd : setup.closedStandardDescriptors) {
            (void)::close(fd);
        }
        if (setup.fileSizeLimit) {
            const struct rlimit limit{*setup.fileSizeLimit, *setup.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) < 0) {
                ::_exit(125);
            }
        }
        if (directory != nullptr && ::chdir(directory) < 0) {
            ::_exit(126);
        }
        if (setup.user && (::setgroups(0, nullptr) < 0 ||
                           ::setresgid(*setup.user, *setup.user, *setup.user) < 0 ||
                           ::setresuid(*setup.user, *setup.user, *setup.user) < 0)) {
            ::_exit(124);
        }
        (void)::signal(SIGPIPE, SIG_DFL);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace spawn
