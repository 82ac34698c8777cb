#include "log/Log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/LogBudget.hpp"
#include "log/LogText.hpp"
#include "log/LogWriter.hpp"

namespace server {
namespace {

void putBlock(std::string &message, const SourceBlock &block)
{
    message.append(reinterpret_cast<const char *>(block.address), sizeof block.address);
    message += static_cast<char>(block.prefixLength);
}
std::string tagged(char tag)
{
    std::string message(kLogTagStart, sizeof kLogTagStart);
    message += tag;
    return message;
}
bool socketPair(int (&ends)[2])
{
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) {
        return false;
    }
    const int on = 1;
    // The kernel names the sender of every message the writer reads.
    if (::setsockopt(ends[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
        (void)::close(ends[0]);
        (void)::close(ends[1]);
        return false;
    }
    return true;
}

// What the listener handed over reaches the writer before the listener
// ends: where the listener is the first process of its namespace, its end
// ends every other process there, the writer included.
void waitUntilTaken() { waitUntilLogged(std::chrono::milliseconds{200}); }

bool isNullDevice(int fd)
{
    struct stat st{};
    struct stat null{};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 &&
           st.st_rdev == null.st_rdev;
}

void sendNow(LogLinks &links, int fd, const std::string &message)
{
    if (::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        ++links.lost;
    }
}

} // namespace

void waitUntilLogged(std::chrono::microseconds limit)
{
    // The writer takes a line within microseconds when it is not busy:
    // a sleep, however short, costs a timer's slack on top, so the first
    // looks only give the processor away.
    constexpr int kLooksBeforePausing = 64;
    constexpr useconds_t kPauseMicroseconds = 50;
    const auto deadline = LogClock::now() + limit;
    for (int look = 0;; ++look) {
        bool waiting = false;
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            int unread = 0;
            // Not a socket (no writer, or a stream that stayed /dev/null):
            // nothing waits.
            waiting = waiting || (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0);
        }
        if (!waiting || LogClock::now() >= deadline) {
            return;
        }
        if (look < kLooksBeforePausing) {
            (void)::sched_yield();
        } else {
            (void)::usleep(kPauseMicroseconds);
        }
    }
}

LogLinks startLogWriter(const ServerOptions &options)
{
    LogLinks links;
    links.out = !isNullDevice(STDOUT_FILENO);
    links.err = !isNullDevice(STDERR_FILENO);
    if (!links.out && !links.err) {
        return links;
    }
    int servingOut[2] = {-1, -1};
    int servingErr[2] = {-1, -1};
    int listenerOut[2] = {-1, -1};
    int listenerErr[2] = {-1, -1};
    if (!socketPair(servingOut) || !socketPair(servingErr) || !socketPair(listenerOut) ||
        !socketPair(listenerErr)) {
        std::perror("server: log writer: socketpair");
        for (int *ends : {servingOut, servingErr, listenerOut, listenerErr}) {
            for (int i = 0; i < 2; ++i) {
                if (ends[i] >= 0) {
                    (void)::close(ends[i]);
                }
            }
        }
        return links;
    }
    (void)std::fflush(nullptr);
    // Forked twice, so that the writer is no child of the listener's: the
    // listener's children are its serving processes, and nothing else.
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t writer = ::fork();
        if (writer == 0) {
            int reads[4] = {servingOut[0], servingErr[0], listenerOut[0], listenerErr[0]};
            becomeLogWriter(options.logTimestamps, reads);
        }
        std::_Exit(writer < 0 ? 1 : 0);
    }
    for (int *ends : {servingOut, servingErr, listenerOut, listenerErr}) {
        (void)::close(ends[0]);
    }
    int status = 0;
    if (middle < 0 || ::waitpid(middle, &status, 0) != middle || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::perror("server: log writer: fork");
        for (int *ends : {servingOut, servingErr, listenerOut, listenerErr}) {
            (void)::close(ends[1]);
        }
        return links;
    }
    // The listener's own ends never wait: a line the writer cannot take at
    // once is counted.
    for (const int fd : {listenerOut[1], listenerErr[1]}) {
        const int flags = ::fcntl(fd, F_GETFL);
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    if (links.out) {
        (void)::dup2(listenerOut[1], STDOUT_FILENO);
    }
    if (links.err) {
        (void)::dup2(listenerErr[1], STDERR_FILENO);
    }
    (void)::close(listenerOut[1]);
    (void)::close(listenerErr[1]);
    links.writer = true;
    (void)std::atexit([] {
        (void)std::fflush(nullptr);
        waitUntilTaken();
    });
    links.servingOut = wire::Fd{servingOut[1]};
    links.servingErr = wire::Fd{servingErr[1]};
    if (!links.out) {
        links.servingOut.reset();
    }
    if (!links.err) {
        links.servingErr.reset();
    }
    return links;
}

void joinLogAsServing(LogLinks &links, const SourceBlock &block)
{
    if (!links.writer) {
        return;
    }
    // The listener's line about this connection is in the log before any
    // of this process's lines and before its first reply, as an operator
    // reading along expects. (The greeting may be out already: the
    // listener never waits for the log.)
    waitUntilLogged(kLoggedBeforeFirstLine);
    std::string message = tagged(kLogServingTag);
    putBlock(message, block);
    if (links.out) {
        (void)::dup2(links.servingOut.get(), STDOUT_FILENO);
    }
    if (links.err) {
        (void)::dup2(links.servingErr.get(), STDERR_FILENO);
    }
    // Said once, on standard output where it goes to the writer: the
    // writer looks there for the word of a process whose line on standard
    // error it cannot place.
    (void)::send(links.out ? STDOUT_FILENO : STDERR_FILENO, message.data(), message.size(), MSG_NOSIGNAL);
    links.servingOut.reset();
    links.servingErr.reset();
}

void logAbout(LogLinks &links, const SourceBlock &block, LogStream stream, std::string_view line)
{
    const int fd = stream == LogStream::Out ? STDOUT_FILENO : STDERR_FILENO;
    if (!links.writer || !(stream == LogStream::Out ? links.out : links.err)) {
        (void)wire::writeAll(fd, line.data(), line.size());
        return;
    }
    if (links.lost > 0) {
        const std::string notice =
            "server: the log could not take " + withThousands(links.lost) + " of the listener's lines\n";
        if (::send(fd, notice.data(), notice.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            links.lost = 0;
        }
    }
    // The tag and the block in a few bytes of the stack, the line where it
    // is, one message: the listener dirties no heap page and no page deeper
    // in its stack between forks for its lines.
    char head[kLogTagSize + kLogBlockSize];
    std::memcpy(head, kLogTagStart, sizeof kLogTagStart);
    head[sizeof kLogTagStart] = kLogLineTag;
    std::memcpy(head + kLogTagSize, block.address, sizeof block.address);
    head[kLogTagSize + sizeof block.address] = static_cast<char>(block.prefixLength);
    struct iovec parts[2] = {{head, sizeof head},
                             {const_cast<char *>(line.data()), std::min(line.size(), kMaxLogLine)}};
    struct msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    if (::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        ++links.lost;
    }
}

void waitForLogWriter(const LogLinks &links)
{
    if (links.writer) {
        (void)std::fflush(nullptr);
        waitUntilTaken();
    }
}

void logServingEnded(LogLinks &links, pid_t pid)
{
    if (!links.writer) {
        return;
    }
    std::string message = tagged(kLogEndedTag);
    message.append(reinterpret_cast<const char *>(&pid), sizeof pid);
    sendNow(links, links.out ? STDOUT_FILENO : STDERR_FILENO, message);
}

} // namespace server
