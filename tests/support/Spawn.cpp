/*
 * Forks and executes a program with a prepared environment, descriptors, limits and user. The
 * argument and environment arrays are built in the parent, because the child of a threaded process
 * must not allocate; only the pid is missing, and the child writes it into space kept for it. The
 * child's steps depend on their order: descriptors, then limits and directory, then the user, then
 * exec.
 */
#include "Spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

extern char **environ;

namespace spawn {
namespace {

constexpr std::string_view kListenPid = "LISTEN_PID=";

// The environment the program gets: the caller's, and for a passed socket
// the two variables a service manager sets, LISTEN_PID still to be filled
// in by the child.
std::vector<std::string> environmentFor(const Setup &setup)
{
    std::vector<std::string> variables;
    for (char **variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text{*variable};
        // Inherited LISTEN_ variables are dropped when a socket is passed, so that they cannot
        // stand beside the ones added below.
        if (!setup.passedSocket || text.rfind("LISTEN_", 0) != 0) {
            variables.emplace_back(text);
        }
    }
    if (setup.passedSocket) {
        variables.emplace_back("LISTEN_FDS=1");
        // Twenty bytes hold the longest 64-bit decimal number, and the string's own terminator
        // leaves room for the closing null. This entry must stay last, since start() finds it by
        // position.
        variables.emplace_back(std::string(kListenPid) + std::string(20, '\0'));
    }
    return variables;
}

// Writes the decimal pid after the name, with async-signal-safe code only.
void fillListenPid(char *variable, pid_t pid)
{
    char digits[20];
    std::size_t count = 0;
    auto value = static_cast<unsigned long>(pid);
    // Digits come out lowest first, so 4217 is stored as 7, 1, 2, 4 and copied out backwards
    // below. The do loop gives 0 one digit.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof digits);
    char *out = variable + kListenPid.size();
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out = '\0';
}

} // namespace

pid_t start(const std::vector<std::string> &argv, const std::string &workingDirectory,
            Streams streams, const Setup &setup)
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        // execve takes pointers to non-const characters; the strings still belong to `argv`.
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> variables = environmentFor(setup);
    std::vector<char *> envp;
    for (std::string &variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    // The last variable sits just before the closing null pointer, hence size minus 2.
    char *listenPid = setup.passedSocket ? envp[envp.size() - 2] : nullptr;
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
        // Nothing the caller left open reaches the program, but the socket
        // it passes on.
        if (setup.passedSocket) {
            // dup2 onto the same number does nothing and would leave close-on-exec set, so a
            // socket already at 3 has the flag cleared instead. Any other number is copied to 3,
            // and the copy does not carry the flag.
            if (*setup.passedSocket == 3 ? ::fcntl(3, F_SETFD, 0) < 0
                                         : ::dup2(*setup.passedSocket, 3) < 0) {
                ::_exit(127);
            }
            fillListenPid(listenPid, ::getpid());
            ::closefrom(4);
        } else {
            ::closefrom(3);
        }
        for (const int fd : setup.closedStandardDescriptors) {
            (void)::close(fd);
        }
        // Limits are set while the caller's privileges still hold, before the user changes.
        if (setup.fileSizeLimit) {
            const struct rlimit limit{*setup.fileSizeLimit, *setup.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) < 0) {
                ::_exit(125);
            }
        }
        if (setup.processLimit) {
            const struct rlimit limit{*setup.processLimit, *setup.processLimit};
            if (::setrlimit(RLIMIT_NPROC, &limit) < 0) {
                ::_exit(125);
            }
        }
        if (directory != nullptr && ::chdir(directory) < 0) {
            ::_exit(126);
        }
        // Groups go first: once the user id is given up, the process may no longer change them.
        if (setup.user && (::setgroups(0, nullptr) < 0 ||
                           ::setresgid(*setup.user, *setup.user, *setup.user) < 0 ||
                           ::setresuid(*setup.user, *setup.user, *setup.user) < 0)) {
            ::_exit(124);
        }
        (void)::signal(SIGPIPE, SIG_DFL);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace spawn
