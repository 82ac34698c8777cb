/*
 * Moves bytes between memory and descriptors and converts the text and integers of the wire. The
 * text searches build on chunkText, so they stop at the first NUL. The integer pair shifts bytes
 * explicitly, which makes the result independent of the host's byte order. The read and write
 * helpers retry calls interrupted by a signal, and Fd owns one descriptor, with -1 for none.
 */
#include "Wire.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace wire {

std::string_view chunkText(const char *chunk, std::size_t length)
{
    const void *nul = std::memchr(chunk, '\0', length);
    const std::size_t textLength =
        nul == nullptr ? length : static_cast<std::size_t>(static_cast<const char *>(nul) - chunk);
    return {chunk, textLength};
}

std::size_t findInText(const char *chunk, std::size_t length, std::string_view word)
{
    return chunkText(chunk, length).find(word);
}

bool textContains(const char *chunk, std::size_t length, std::string_view word)
{
    return findInText(chunk, length, word) != std::string_view::npos;
}

void encodeInt32(std::int32_t value, unsigned char (&field)[4])
{
    const auto bits = static_cast<std::uint32_t>(value);
    for (std::size_t i = 0; i < 4; ++i) {
        // Lowest byte first: 5848900 is 0x593F44 and becomes 44 3F 59 00.
        field[i] = static_cast<unsigned char>((bits >> (8 * i)) & 0xFFU);
    }
}

std::int32_t decodeInt32(const unsigned char *field, std::size_t length)
{
    std::uint32_t bits = 0;
    // A short field leaves the upper bytes zero, and bytes past the fourth are ignored.
    for (std::size_t i = 0; i < length && i < 4; ++i) {
        bits |= static_cast<std::uint32_t>(field[i]) << (8 * i);
    }
    return static_cast<std::int32_t>(bits);
}

ssize_t writeAll(int fd, const void *data, std::size_t length)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::size_t done = 0;
    while (done < length) {
        // write may take only part of the data, so each call starts at the first byte not yet
        // taken.
        const ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            // A descriptor that takes nothing would loop forever.
            errno = EIO;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t readOnce(int fd, void *data, std::size_t length)
{
    ssize_t n = 0;
    do {
        n = ::read(fd, data, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Without this, a file or socket opened later could get number 0, 1 or 2 and receive what is meant
// for standard output or error.
bool openMissingStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // Every lower number is open by now, so open takes exactly this one.
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened < 0) {
            return false;
        }
        if (opened != fd) {
            (void)::close(opened);
            return false;
        }
    }
    return true;
}

Fd &Fd::operator=(Fd &&other) noexcept
{
    // On a self-move, reset would close the very descriptor that is to be kept.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() noexcept
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace wire
