#include "log/LogWrite.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/LogText.hpp"

namespace server {
namespace {

bool isNullDevice(const struct stat &st)
{
    struct stat null{};
    return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

ssize_t writeOnce(const LogOutput &output, const Batch &batch)
{
    ssize_t n = -1;
    do {
        switch (output.kind) {
        case LogOutputKind::None:
            return static_cast<ssize_t>(batch.bytes);
        case LogOutputKind::Socket: {
            struct msghdr message{};
            message.msg_iov = const_cast<struct iovec *>(batch.pieces);
            message.msg_iovlen = batch.count;
            n = ::sendmsg(output.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        }
        case LogOutputKind::LookFirst: {
            // A pipe that polls writable has room for a line of PIPE_BUF;
            // only another process's write between the look and this one
            // can make it wait.
            struct pollfd p{output.fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
                errno = EAGAIN;
                return -1;
            }
            n = ::writev(output.fd, batch.pieces, static_cast<int>(batch.count));
            break;
        }
        case LogOutputKind::File:
        case LogOutputKind::OwnNonBlocking:
            n = ::writev(output.fd, batch.pieces, static_cast<int>(batch.count));
            break;
        }
    } while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

LogOutput outputFor(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) < 0 || isNullDevice(st)) {
        return {};
    }
    if (S_ISREG(st.st_mode)) {
        return {fd, LogOutputKind::File};
    }
    if (S_ISSOCK(st.st_mode)) {
        return {fd, LogOutputKind::Socket};
    }
    // A pipe or a terminal: a description of the server's own, which it
    // may make non-blocking without changing the one a shell shares.
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0) {
        return {own, LogOutputKind::OwnNonBlocking};
    }
    return {fd, LogOutputKind::LookFirst};
}

LogOutput &outputOf(LogLinks &links, LogStream stream) { return stream == LogStream::Out ? links.out : links.err; }

LogStreamState &stateOf(LogLinks &links, LogStream stream)
{
    return links.shared->streams[stream == LogStream::Out ? 0 : 1];
}


void add(Batch &batch, const char *data, std::size_t size)
{
    if (size > 0) {
        batch.pieces[batch.count++] = {const_cast<char *>(data), size};
        batch.bytes += size;
    }
}

void endLine(Batch &batch) { batch.lineEnds[batch.lines++] = batch.bytes; }

void flush(LogLinks &links, LogStream stream, Batch &batch)
{
    if (batch.count == 0) {
        return;
    }
    const ssize_t n = writeOnce(outputOf(links, stream), batch);
    const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (written < batch.bytes) {
        LogStreamState &state = stateOf(links, stream);
        std::size_t whole = 0;
        while (whole < batch.lines && batch.lineEnds[whole] <= written) {
            ++whole;
        }
        const bool noticeLost = batch.told > 0 && whole == 0;
        std::uint64_t lost = batch.lines - whole - (noticeLost ? 1 : 0);
        if (noticeLost) {
            lost += batch.told;
        }
        state.lost.fetch_add(lost, std::memory_order_relaxed);
        if (written > (whole == 0 ? 0 : batch.lineEnds[whole - 1])) {
            state.cut.store(true, std::memory_order_relaxed);
        }
    }
    batch.count = 0;
    batch.bytes = 0;
    batch.lines = 0;
    batch.told = 0;
}

Stamp stampNow(const LogLinks &links)
{
    Stamp stamp;
    if (links.timestamps) {
        struct timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        stamp.size = formatLogTimestamp(stamp.text, now.tv_sec, now.tv_nsec);
    }
    return stamp;
}

void beginBatch(LogLinks &links, LogStream stream, Batch &batch, const Stamp &stamp)
{
    LogStreamState &state = stateOf(links, stream);
    if (state.lost.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const std::uint64_t lost = state.lost.exchange(0, std::memory_order_relaxed);
    if (lost == 0) {
        return;
    }
    const bool cut = state.cut.exchange(false, std::memory_order_relaxed);
    const int length = std::snprintf(batch.notice, sizeof batch.notice, "%s%.*sserver: the log could not take %s lines\n",
                                     cut ? "\n" : "", static_cast<int>(stamp.size), stamp.text,
                                     withThousands(lost).c_str());
    if (length <= 0) {
        state.lost.fetch_add(lost, std::memory_order_relaxed);
        return;
    }
    add(batch, batch.notice, std::min(static_cast<std::size_t>(length), sizeof batch.notice - 1));
    endLine(batch);
    batch.told = lost;
}

} // namespace server
