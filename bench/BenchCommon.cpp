/*
 * Supplies the connections, bounded transfers and test files that the measurements share.
 * Deadlines are absolute points in time, so a caller can pass one through connecting, greeting and
 * answer, and the steps together stay within it. Local failures go through failSystem with the
 * text of errno, while a peer that falls silent, closes early or sends the wrong bytes becomes a
 * DataError. Files are generated from a seed, and stored copies are checked against the bytes held
 * in memory.
 */
#include "BenchCommon.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Loopback.hpp"

namespace bench {
namespace {

// The longest wait for the greeting on one connection before it is taken
// for one whose handshake was dropped; a served one is greeted at once.
constexpr auto kGreetingWait = 1s;
// A refused connect (the listener not up yet) is retried after this long.
constexpr auto kRetryPause = 5ms;

} // namespace

// Reads errno, so it belongs directly after the call that failed.
void failSystem(const std::string &what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One attempt spends up to a second on connecting and another on waiting for the greeting, both
// cut short by the deadline. The deadline is checked only after an attempt, so at least one is
// made.
wire::Fd connectAndGreet(std::uint16_t port, Clock::time_point deadline, int &attempts, Sender sender)
{
    for (attempts = 1;; ++attempts) {
        wire::Fd sock{loopback::connectOnce(port, std::min(deadline, Clock::now() + kGreetingWait))};
        if (sock.valid()) {
            const int on = 1;
            if (sender == Sender::NoDelay && ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
                failSystem("TCP_NODELAY");
            }
            // The short wait covers only the first bytes. Once they arrive, the rest may take
            // until the full deadline, and a failure then throws instead of leading to another
            // attempt.
            if (loopback::waitFor(sock.get(), POLLIN, std::min(deadline, Clock::now() + kGreetingWait))) {
                char greeting[proto::kGreeting.size()];
                receiveExactly(sock.get(), greeting, sizeof greeting, deadline, "the greeting");
                if (std::string_view(greeting, sizeof greeting) != proto::kGreeting) {
                    throw DataError("wrong greeting");
                }
                return sock;
            }
        }
        if (Clock::now() >= deadline) {
            throw DataError("connected " + std::to_string(attempts) + " times to port " +
                            std::to_string(port) + " but never greeted");
        }
        // Only a failed connect needs the pause, since an ungreeted connection has already used up
        // its greeting wait.
        if (!sock.valid()) {
            std::this_thread::sleep_for(kRetryPause);
        }
    }
}

void sendAll(int fd, const void *data, std::size_t length)
{
    if (!loopback::sendAll(fd, data, length)) {
        failSystem("send");
    }
}

void sendAll(int fd, std::string_view text) { sendAll(fd, text.data(), text.size()); }

// For example, 150000 bytes go out as 65536, 65536 and 18928; a length of zero sends nothing.
void sendChunked(int fd, const char *data, std::size_t length)
{
    for (std::size_t done = 0; done < length; done += kChunk) {
        sendAll(fd, data + done, std::min(kChunk, length - done));
    }
}

// A read may return fewer bytes than asked for, so the loop gathers them until `length` is
// reached. The deadline does not restart with each read.
void receiveExactly(int fd, void *data, std::size_t length, Clock::time_point deadline,
                    const char *what)
{
    auto *bytes = static_cast<char *>(data);
    std::size_t done = 0;
    while (done < length) {
        if (!loopback::waitFor(fd, POLLIN, deadline)) {
            throw DataError(std::string("timed out waiting for ") + what);
        }
        const ssize_t n = wire::readOnce(fd, bytes + done, length - done);
        if (n < 0) {
            throw DataError(std::string("reading ") + what + ": " + std::strerror(errno));
        }
        if (n == 0) {
            throw DataError(std::string("connection closed while waiting for ") + what);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Each step yields eight bytes and the last copy is cut to fit: 13 bytes take two steps, of 8 and
// 5. The same seed and count give the same bytes again.
std::vector<char> randomBytes(std::size_t count, std::uint64_t seed)
{
    std::vector<char> bytes(count);
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < count; i += 8) {
        // splitmix64: fast, and distinct seeds give unrelated files.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::memcpy(bytes.data() + i, &z, std::min<std::size_t>(8, count - i));
    }
    return bytes;
}

void writeWholeFile(const std::string &path, const std::vector<char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void verifyKept(const std::string &path, const std::vector<char> &source)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw DataError("stored file missing: " + path);
    }
    const std::vector<char> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Must come before the comparison below, which walks the source for as long as the stored file
    // lasts and would run past the end of a shorter source.
    if (stored.size() != source.size()) {
        throw DataError("stored file " + path + " has " + std::to_string(stored.size()) +
                        " bytes, expected " + std::to_string(source.size()));
    }
    if (!std::equal(stored.begin(), stored.end(), source.begin())) {
        throw DataError("stored file " + path + " differs from its source");
    }
}

// A file that fails the comparison stays on disk, because the exception skips the removal.
// Bench::run relies on the removal: it ends by requiring the upload directories to be empty.
void verifyStored(const std::string &path, const std::vector<char> &source)
{
    verifyKept(path, source);
    if (::unlink(path.c_str()) < 0) {
        failSystem("remove " + path);
    }
}

} // namespace bench
