// Byte-level helpers shared by both programs: text inside a received chunk,
// integer fields, and moving whole buffers through descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/types.h>

namespace wire {

// A received chunk is text up to its first NUL or up to the bytes read,
// whichever comes first; nothing past `length` is ever looked at.
std::string_view chunkText(const char *chunk, std::size_t length);

// Offset of `word` in the text of a chunk, or npos.
std::size_t findInText(const char *chunk, std::size_t length, std::string_view word);
bool textContains(const char *chunk, std::size_t length, std::string_view word);

void encodeInt32(std::int32_t value, unsigned char (&field)[4]);
// A short read fills only the low-order bytes; the rest stay 0.
std::int32_t decodeInt32(const unsigned char *field, std::size_t length);

// Writes the whole buffer, retrying short counts and EINTR. Returns `length`,
// or -1 with errno set by the failed call.
ssize_t writeAll(int fd, const void *data, std::size_t length);
// One read that is retried only when a signal interrupted it. Under a receive
// time-out EAGAIN means the time-out fired, so it is reported, not retried.
ssize_t readOnce(int fd, void *data, std::size_t length);

// Opens /dev/null on each of standard input, output and error that is
// closed, so that no socket or file the program opens later takes one of
// those numbers and receives its console text. False when /dev/null could not
// be opened; the program then cannot tell its console from its files.
bool openMissingStandardDescriptors();

// Owns one descriptor and closes it exactly once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    ~Fd();

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

} // namespace wire
