/*
 * Times uploads to the plain server and a loopback transfer inside this process. Both kinds of
 * plain upload take the same path: a fixed-size header with name and length, the data, then a
 * one-byte answer that must be kStored. The floor uses neither greeting nor header: its thread and
 * transfer() share the source bytes, so the receiver already knows how much to expect.
 */
#include "Baselines.hpp"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Loopback.hpp"
#include "PlainWire.hpp"

namespace bench {
namespace {

// How often the floor's receiver looks for the end of the run.
constexpr auto kStopPoll = 50ms;
constexpr auto kTransferWait = 60s;

} // namespace

// The size travels as 32 bits, so callers must stay below 4 GiB. The header goes out as it lies in
// memory, with the unused end of the name zeroed.
void sendPlainHeader(int fd, const std::string &name, std::size_t size)
{
    plain::Header header{};
    header.size = static_cast<std::uint32_t>(size);
    // An equal length is refused too, because the copy below includes the terminating null.
    if (name.size() >= sizeof header.name) {
        throw std::runtime_error("name too long for the plain server: " + name);
    }
    std::memcpy(header.name, name.c_str(), name.size() + 1);
    sendAll(fd, &header, sizeof header);
}

void expectPlainStored(int fd, Clock::time_point deadline)
{
    char answer = 0;
    receiveExactly(fd, &answer, 1, deadline, "the plain server's answer");
    if (answer != plain::kStored) {
        throw DataError("the plain server did not store the file");
    }
}

void plainUpload(int fd, const std::string &name, const std::vector<char> &bytes, Clock::time_point deadline)
{
    sendPlainHeader(fd, name, bytes.size());
    sendChunked(fd, bytes.data(), bytes.size());
    expectPlainStored(fd, deadline);
}

// The clock starts before the open, so the time covers reading the file as well as the server's
// answer.
double plainUploadFromFile(int fd, const std::string &name, const std::string &path,
                           Clock::time_point deadline)
{
    const auto start = Clock::now();
    const wire::Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    if (!file.valid() || ::fstat(file.get(), &st) < 0) {
        failSystem("open " + path);
    }
    // The header promises the size seen here while the loop sends until end of file, so the file
    // must keep its length meanwhile.
    sendPlainHeader(fd, name, static_cast<std::size_t>(st.st_size));
    std::vector<char> chunk(kChunk);
    for (;;) {
        const ssize_t n = wire::readOnce(file.get(), chunk.data(), chunk.size());
        if (n < 0) {
            failSystem("read " + path);
        }
        if (n == 0) {
            break;
        }
        sendAll(fd, chunk.data(), static_cast<std::size_t>(n));
    }
    expectPlainStored(fd, deadline);
    return secondsSince(start);
}

Transfer plainFreshUpload(std::uint16_t port, const std::string &name, const std::vector<char> &bytes,
                          Clock::time_point start, Sender sender)
{
    Transfer t;
    const auto deadline = start + kTransferDeadline;
    const wire::Fd sock = connectAndGreet(port, deadline, t.connects, sender);
    t.greeted = secondsSince(start);
    plainUpload(sock.get(), name, bytes, deadline);
    t.done = secondsSince(start);
    return t;
}

// Keeps only a reference to `source`, which must outlive this object. The thread starts last, once
// the listener is known to be valid.
LoopbackFloor::LoopbackFloor(std::uint16_t port, const std::vector<char> &source)
    : port_(port), source_(source), listener_(loopback::listenOn(port, SOMAXCONN))
{
    if (!listener_.valid()) {
        failSystem("listen on port " + std::to_string(port));
    }
    receiver_ = std::thread([this] { serve(); });
}

// The join waits for the receiver to notice the flag: up to kStopPoll when idle, longer while a
// transfer is running.
LoopbackFloor::~LoopbackFloor()
{
    stop_ = true;
    receiver_.join();
}

void LoopbackFloor::serve()
{
    std::vector<char> chunk(kChunk);
    while (!stop_) {
        if (!loopback::waitFor(listener_.get(), POLLIN, Clock::now() + kStopPoll)) {
            continue;
        }
        const wire::Fd conn{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (!conn.valid()) {
            continue;
        }
        const auto deadline = Clock::now() + kTransferWait;
        bool same = true;
        std::size_t done = 0;
        // After a mismatch the loop still takes in the remaining bytes, so the sender can finish
        // and read its answer.
        while (done < source_.size() && loopback::waitFor(conn.get(), POLLIN, deadline)) {
            const ssize_t n = wire::readOnce(conn.get(), chunk.data(), std::min(kChunk, source_.size() - done));
            if (n <= 0) {
                break;
            }
            same = same && std::memcmp(chunk.data(), source_.data() + done, static_cast<std::size_t>(n)) == 0;
            done += static_cast<std::size_t>(n);
        }
        const char answer = same && done == source_.size() ? plain::kStored : plain::kNotStored;
        (void)loopback::sendAll(conn.get(), &answer, 1);
    }
}

// The answer comes only after the last byte is compared, so the time includes that work.
double LoopbackFloor::transfer()
{
    const auto start = Clock::now();
    const auto deadline = start + kTransferWait;
    const wire::Fd sock{loopback::connectOnce(port_, deadline)};
    if (!sock.valid()) {
        failSystem("connect to the floor receiver");
    }
    sendChunked(sock.get(), source_.data(), source_.size());
    char answer = 0;
    receiveExactly(sock.get(), &answer, 1, deadline, "the floor receiver's answer");
    const double seconds = secondsSince(start);
    if (answer != plain::kStored) {
        throw DataError("the floor receiver got different bytes");
    }
    return seconds;
}

} // namespace bench
