// What every part of the benchmark uses: its errors, connections that wait
// for the greeting as the real client does, and the files it uploads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Protocol.hpp"
#include "Wire.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The largest upload the server stores.
inline constexpr std::size_t kMaxFileSize = proto::kMaxImageSize;
// A small upload: one round of the protocol costs more than its bytes.
inline constexpr std::size_t kSmallFileSize = 1000;
// The real client writes the data in pieces of this size.
inline constexpr std::size_t kChunk = 64 * 1024;
inline constexpr std::uint16_t kServerPort = proto::kPort;
// Longer than any transfer or burst of them takes even on a loaded machine;
// only a lost peer reaches it.
inline constexpr auto kTransferDeadline = std::chrono::seconds{120};

// A wrong or missing stored file, or an upload that never completed.
struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void failSystem(const std::string &what);
double secondsSince(Clock::time_point start);

// How a sender writes: with Nagle's algorithm off, as the real client does,
// or left on, as many other clients leave it.
enum class Sender { NoDelay, Nagle };

// A connection that has read the whole greeting. Under a full listen queue
// the handshake's last step can be dropped: this side then counts as
// connected but is never greeted, so each attempt waits a bounded time and
// is made again until the deadline. `attempts` counts the connects made.
wire::Fd connectAndGreet(std::uint16_t port, Clock::time_point deadline, int &attempts,
                         Sender sender = Sender::NoDelay);

// Throws when a send fails.
void sendAll(int fd, const void *data, std::size_t length);
void sendAll(int fd, std::string_view text);
// Sends like the real client does: in writes of at most kChunk bytes.
void sendChunked(int fd, const char *data, std::size_t length);
// Exactly `length` bytes; end of stream or the deadline is a DataError,
// because the peer failed to deliver what it promised.
void receiveExactly(int fd, void *data, std::size_t length, Clock::time_point deadline,
                    const char *what);

// Distinct seeds give unrelated contents.
std::vector<char> randomBytes(std::size_t count, std::uint64_t seed);
void writeWholeFile(const std::string &path, const std::vector<char> &bytes);
// Compares a stored file with its source, then removes it so the disk holds
// at most one round of uploads.
void verifyStored(const std::string &path, const std::vector<char> &source);
// The same, leaving the file in place for an upload over it.
void verifyKept(const std::string &path, const std::vector<char> &source);

} // namespace bench
