/*
 * Runs both ends of a loopback upload in one process and times it. The constructor opens the
 * listener, the target directory and a pipe, then starts a thread that runs serve(), which takes
 * one connection at a time and lets store() move its bytes to disk. transfer(), on the caller's
 * thread, connects, announces the size, sends the file and waits for the one-byte answer. The two
 * threads share the stop flag and otherwise talk through the socket.
 */
#include "DurableFloor.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Loopback.hpp"
#include "PlainWire.hpp"

namespace bench {
namespace {

// How often the receiver looks for the end of the run.
constexpr auto kStopPoll = 50ms;
// Bounds the receiver's wait for the announced size, and the sender's connect and wait for the
// answer.
constexpr auto kTransferWait = 60s;
// The pipe holds this much between the socket and the file: fewer calls.
constexpr int kPipeSize = 1 << 20;
// Handed to the disk in pieces of this size as they reach the file.
constexpr std::size_t kWriteBehindStep = 1 << 20;

} // namespace

DurableFloor::DurableFloor(std::uint16_t port, const std::string &dir, const std::string &name, bool writeBehind)
    : port_(port), dir_(dir), name_(name), writeBehind_(writeBehind),
      listener_(loopback::listenOn(port, SOMAXCONN)),
      directory_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (!listener_.valid()) {
        failSystem("listen on port " + std::to_string(port));
    }
    if (!directory_.valid()) {
        failSystem("open " + dir);
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        failSystem("pipe");
    }
    pipeOut_ = wire::Fd{ends[0]};
    pipeIn_ = wire::Fd{ends[1]};
    // A smaller pipe only means more calls; the floor takes what it gets.
    (void)::fcntl(pipeIn_.get(), F_SETPIPE_SZ, kPipeSize);
    // Started last: serve() uses the descriptors opened above, and a throw after this point would
    // destroy a joinable thread, which terminates the program.
    receiver_ = std::thread([this] { serve(); });
}

DurableFloor::~DurableFloor()
{
    // An idle receiver sees the flag within one kStopPoll; a transfer under way is finished first.
    // The join comes before the members are destroyed, so the descriptors stay open as long as the
    // thread uses them.
    stop_ = true;
    receiver_.join();
}

bool DurableFloor::store(int conn)
{
    std::uint64_t announced = 0;
    if (!loopback::waitFor(conn, POLLIN, Clock::now() + kTransferWait) ||
        ::recv(conn, &announced, sizeof announced, MSG_WAITALL) != static_cast<ssize_t>(sizeof announced)) {
        return false;
    }
    // The size travels in host byte order, as both ends are this process. A size of 0 skips the
    // loop and stores an empty file.
    const auto size = static_cast<std::size_t>(announced);
    const wire::Fd file{::openat(directory_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (!file.valid()) {
        return false;
    }
    std::size_t received = 0;
    std::size_t written = 0;
    std::size_t handedOn = 0;
    while (written < size) {
        if (received < size) {
            const ssize_t in = ::splice(conn, nullptr, pipeIn_.get(), nullptr, size - received, SPLICE_F_MOVE);
            // Zero means the sender closed before all announced bytes came, so it counts as a
            // failure; only an interrupted call is repeated.
            if (in <= 0) {
                if (in < 0 && errno == EINTR) {
                    continue;
                }
                return false;
            }
            received += static_cast<std::size_t>(in);
        }
        // Empties the pipe before the next read from the socket. This one thread fills and drains
        // it, so waiting on a full pipe would never end.
        while (written < received) {
            const ssize_t out =
                ::splice(pipeOut_.get(), nullptr, file.get(), nullptr, received - written, SPLICE_F_MOVE);
            if (out <= 0) {
                if (out < 0 && errno == EINTR) {
                    continue;
                }
                return false;
            }
            written += static_cast<std::size_t>(out);
        }
        // Only whole steps are handed on: with 2.5 MiB written and nothing handed on yet, two
        // steps go out and the last half is left to the fsync.
        while (writeBehind_ && written - handedOn >= kWriteBehindStep) {
            if (::sync_file_range(file.get(), static_cast<off_t>(handedOn), kWriteBehindStep,
                                  SYNC_FILE_RANGE_WRITE) < 0) {
                return false;
            }
            handedOn += kWriteBehindStep;
        }
    }
    // The directory is flushed too, because flushing a new file does not by itself make its name
    // durable.
    return ::fsync(file.get()) == 0 && ::fsync(directory_.get()) == 0;
}

void DurableFloor::serve()
{
    while (!stop_) {
        if (!loopback::waitFor(listener_.get(), POLLIN, Clock::now() + kStopPoll)) {
            continue;
        }
        const wire::Fd conn{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (!conn.valid()) {
            continue;
        }
        const char answer = store(conn.get()) ? plain::kStored : plain::kNotStored;
        (void)loopback::sendAll(conn.get(), &answer, 1);
    }
}

double DurableFloor::transfer(const std::string &source)
{
    // The clock starts before the connect, so connection setup is part of the figure.
    const auto start = Clock::now();
    const auto deadline = start + kTransferWait;
    const wire::Fd sock{loopback::connectOnce(port_, deadline)};
    if (!sock.valid()) {
        failSystem("connect to the durable floor");
    }
    const wire::Fd file{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    if (!file.valid() || ::fstat(file.get(), &st) < 0) {
        failSystem("open " + source);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    sendAll(sock.get(), &size, sizeof size);
    off_t offset = 0;
    // sendfile advances `offset` itself, so a partial send resumes where it stopped. A return of 0
    // with bytes still due, as when the file shrank, is a failure.
    while (static_cast<std::uint64_t>(offset) < size) {
        const ssize_t n = ::sendfile(sock.get(), file.get(), &offset, size - static_cast<std::uint64_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failSystem("sendfile to the durable floor");
        }
    }
    char answer = 0;
    receiveExactly(sock.get(), &answer, 1, deadline, "the durable floor's answer");
    const double seconds = secondsSince(start);
    if (answer != plain::kStored) {
        throw DataError("the durable floor did not store the file");
    }
    return seconds;
}

} // namespace bench
