// plain_server: the baseline the benchmark holds the real server against,
// written as anyone would in a few lines of C: listen on loopback with the
// same backlog as the real server, fork a process per connection, send the
// same 100-byte greeting, then per upload read a header, write the bytes to
// the named file in the working directory as they arrive (an existing file is
// emptied and rewritten in place) and answer one byte. The C library is the
// only shared library it loads, so a serving process costs what a C one costs.
//
// With --flush it answers only once the upload is on disk, as the real
// server does: the file is flushed before it is closed and the directory
// after, the places where the real server flushes.
//
// With --lock-step it speaks the real server's exchange instead of the
// one-header one: the command word and the name, a receipt, the size, a
// receipt, the checksum, a receipt, the trigger and an "ACK", then the data
// and the verdict, every step waiting for the last. So a small upload costs
// it the same round trips it costs the real server. With --aside as well it
// writes each upload beside its name and renames it over the name once
// flushed, as a plain program that must not lose the older file would.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Loopback.hpp"
#include "Checksum.hpp"
#include "PlainWire.hpp"
#include "Protocol.hpp"
#include "Wire.hpp"

namespace {

// Reads of the same size as the client's writes.
constexpr std::size_t kChunk = 64 * 1024;

bool readExactly(int fd, void *data, std::size_t length)
{
    auto *bytes = static_cast<char *>(data);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = wire::readOnce(fd, bytes + done, length - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

enum class Stored { Yes, No, ConnectionEnded };

bool flushDirectory()
{
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) {
        (void)::close(dir);
    }
    return flushed;
}

// With `aside` the upload is written beside the name, under a name of its
// own, and renamed over it once flushed, so that a crash meanwhile leaves
// the older file whole; otherwise the name is emptied and rewritten in place.
Stored storeOne(int conn, const char *name, std::size_t size, bool flush, bool aside)
{
    char temporary[plain::kNameSize + 8] = {};
    if (aside) {
        (void)std::snprintf(temporary, sizeof temporary, ".%s.part", name);
    }
    const char *path = aside ? temporary : name;
    const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool written = file >= 0;
    static char chunk[kChunk];
    std::size_t left = size;
    while (left > 0) {
        const ssize_t n = wire::readOnce(conn, chunk, left < kChunk ? left : kChunk);
        if (n <= 0) {
            if (file >= 0) {
                (void)::close(file);
            }
            if (aside) {
                (void)::unlink(path);
            }
            return Stored::ConnectionEnded;
        }
        if (written && wire::writeAll(file, chunk, static_cast<std::size_t>(n)) < 0) {
            written = false;
        }
        left -= static_cast<std::size_t>(n);
    }
    if (written && flush && ::fsync(file) < 0) {
        written = false;
    }
    if (file >= 0 && ::close(file) < 0) {
        written = false;
    }
    if (aside && written && ::rename(path, name) < 0) {
        written = false;
    }
    if (aside && !written) {
        (void)::unlink(path);
    }
    if (written && flush && !flushDirectory()) {
        written = false;
    }
    return written ? Stored::Yes : Stored::No;
}

void serve(int conn, bool flush)
{
    if (wire::writeAll(conn, proto::kGreeting.data(), proto::kGreeting.size()) < 0) {
        return;
    }
    for (;;) {
        plain::Header header{};
        if (!readExactly(conn, &header, sizeof header)) {
            return;
        }
        header.name[plain::kNameSize - 1] = '\0';
        const Stored stored = storeOne(conn, header.name, header.size, flush, false);
        if (stored == Stored::ConnectionEnded) {
            return;
        }
        const char answer = stored == Stored::Yes ? plain::kStored : plain::kNotStored;
        if (wire::writeAll(conn, &answer, 1) < 0) {
            return;
        }
    }
}

bool sendReceipt(int conn, const char *format, const char *text, int number)
{
    char receipt[proto::kReceiptSize] = {};
    if (text != nullptr) {
        (void)std::snprintf(receipt, sizeof receipt, format, text);
    } else {
        (void)std::snprintf(receipt, sizeof receipt, format, number);
    }
    return wire::writeAll(conn, receipt, sizeof receipt) >= 0;
}

bool readField(int conn, std::int32_t &value)
{
    unsigned char field[proto::kIntFieldSize];
    if (!readExactly(conn, field, sizeof field)) {
        return false;
    }
    value = wire::decodeInt32(field, sizeof field);
    return true;
}

// The command word and the name, NUL-terminated, in one field of at most
// one receive buffer; the sender says nothing more before its receipt.
bool readCommandAndName(int conn, char (&name)[plain::kNameSize])
{
    char text[proto::kReceiveBufferSize];
    std::size_t have = 0;
    const std::size_t word = proto::kSendMetadata.size();
    while (have < sizeof text) {
        const ssize_t n = wire::readOnce(conn, text + have, sizeof text - have);
        if (n <= 0) {
            return false;
        }
        have += static_cast<std::size_t>(n);
        const void *end = have > word ? std::memchr(text + word, '\0', have - word) : nullptr;
        if (end != nullptr) {
            if (std::memcmp(text, proto::kSendMetadata.data(), word) != 0) {
                return false;
            }
            const auto length = static_cast<std::size_t>(static_cast<const char *>(end) - (text + word));
            if (length == 0 || length + 1 > sizeof name) {
                return false;
            }
            std::memcpy(name, text + word, length + 1);
            return true;
        }
    }
    return false;
}

void serveLockStep(int conn, bool flush, bool aside)
{
    if (wire::writeAll(conn, proto::kGreeting.data(), proto::kGreeting.size()) < 0) {
        return;
    }
    for (;;) {
        char name[plain::kNameSize];
        std::int32_t size = 0;
        std::int32_t checksum = 0;
        char trigger[proto::kTrigger.size()];
        if (!readCommandAndName(conn, name) || !sendReceipt(conn, proto::kNameReceiptFormat, name, 0) ||
            !readField(conn, size) || !sendReceipt(conn, proto::kNumberReceiptFormat, nullptr, size) ||
            !readField(conn, checksum) || !sendReceipt(conn, proto::kNumberReceiptFormat, nullptr, checksum) ||
            !readExactly(conn, trigger, sizeof trigger)) {
            return;
        }
        const bool fits = size > 0 && size <= proto::kMaxImageSize && checksum == calcChecksum(size);
        const std::string_view first = fits ? proto::kAck : proto::kRst;
        if (wire::writeAll(conn, first.data(), first.size()) < 0 || !fits) {
            return;
        }
        const Stored result = storeOne(conn, name, static_cast<std::size_t>(size), flush, aside);
        if (result == Stored::ConnectionEnded) {
            return;
        }
        const std::string_view verdict = result == Stored::Yes ? proto::kAck : proto::kRst;
        if (wire::writeAll(conn, verdict.data(), verdict.size()) < 0) {
            return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    bool flush = false;
    bool lockStep = false;
    bool aside = false;
    bool unknown = argc < 2;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--flush") == 0) {
            flush = true;
        } else if (std::strcmp(argv[i], "--lock-step") == 0) {
            lockStep = true;
        } else if (std::strcmp(argv[i], "--aside") == 0) {
            aside = true;
        } else {
            unknown = true;
        }
    }
    if (unknown) {
        (void)std::fprintf(stderr, "usage: plain_server PORT [--flush] [--lock-step [--aside]]\n");
        return 2;
    }
    const long port = std::strtol(argv[1], nullptr, 10);
    if (port <= 0 || port > 65535) {
        (void)std::fprintf(stderr, "plain_server: bad port %s\n", argv[1]);
        return 2;
    }
    // A peer that goes away costs a serving process only its connection, and
    // the kernel reaps the serving processes.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR || std::signal(SIGCHLD, SIG_IGN) == SIG_ERR) {
        std::perror("plain_server: signal");
        return 1;
    }
    const int listener = loopback::listenOn(static_cast<std::uint16_t>(port), SOMAXCONN);
    if (listener < 0) {
        std::perror("plain_server: listen");
        return 1;
    }
    for (;;) {
        const int conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0) {
            if (errno != EINTR) {
                std::perror("plain_server: accept");
            }
            continue;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            (void)::close(listener);
            if (lockStep) {
                serveLockStep(conn, flush, aside);
            } else {
                serve(conn, flush);
            }
            (void)::close(conn);
            std::exit(0);
        }
        if (pid < 0) {
            std::perror("plain_server: fork");
        }
        (void)::close(conn);
    }
}
