#include "Spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace spawn {

pid_t start(const std::vector<std::string> &argv, const std::string &workingDirectory,
            Streams streams)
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
        if (directory != nullptr && ::chdir(directory) < 0) {
            ::_exit(126);
        }
        (void)::signal(SIGPIPE, SIG_DFL);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace spawn
