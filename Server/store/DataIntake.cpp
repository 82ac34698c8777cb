#include "store/DataIntake.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace server {
namespace {

// Bytes moved through the pipe per splice: a larger pipe means fewer calls.
constexpr int kPipeCapacity = 1024 * 1024;
// Reads of data that cannot go through the pipe.
constexpr std::size_t kScratchSize = std::size_t{64} * 1024;

// After a failed splice: the descriptors cannot be spliced at all (so plain
// reads and writes must do), as opposed to a real read or write error.
bool spliceUnsupported() { return errno == EINVAL || errno == ENOSYS; }

std::size_t atMost(std::size_t length, std::size_t limit) { return length < limit ? length : limit; }

} // namespace

DataIntake::DataIntake()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        return;
    }
    pipeOut_ = wire::Fd{ends[0]};
    pipeIn_ = wire::Fd{ends[1]};
    // A pipe that stays at its default size only costs more calls.
    const int enlarged = ::fcntl(pipeIn_.get(), F_SETPIPE_SZ, kPipeCapacity);
    const int capacity = enlarged > 0 ? enlarged : ::fcntl(pipeIn_.get(), F_GETPIPE_SZ);
    if (capacity <= 0) {
        pipeOut_.reset();
        pipeIn_.reset();
        return;
    }
    pipeCapacity_ = static_cast<std::size_t>(capacity);
}

char *DataIntake::scratch()
{
    if (!scratch_) {
        scratch_.reset(new char[kScratchSize]);
    }
    return scratch_.get();
}

void DataIntake::appendScratch(int file, std::size_t length, int &writeError)
{
    if (file >= 0 && writeError == 0 && wire::writeAll(file, scratch(), length) < 0) {
        writeError = errno;
    }
}

ssize_t DataIntake::readAndAppend(int sock, int file, std::size_t maxLength, int &writeError)
{
    const ssize_t n = wire::readOnce(sock, scratch(), atMost(maxLength, kScratchSize));
    if (n > 0) {
        appendScratch(file, static_cast<std::size_t>(n), writeError);
    }
    return n;
}

void DataIntake::moveToFile(int file, std::size_t length, int &writeError)
{
    while (length > 0 && file >= 0 && spliceToFile_) {
        const ssize_t n = ::splice(pipeOut_.get(), nullptr, file, nullptr, length, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && spliceUnsupported()) {
            spliceToFile_ = false; // this file system takes data only by write
            break;
        }
        if (n <= 0) {
            writeError = n == 0 ? EIO : errno;
            break;
        }
        length -= static_cast<std::size_t>(n);
    }
    // What did not go by splice is copied, or only taken out of the pipe once
    // the file can take no more.
    while (length > 0) {
        const ssize_t n = wire::readOnce(pipeOut_.get(), scratch(), atMost(length, kScratchSize));
        if (n <= 0) {
            // Bytes stuck in the pipe would make the file short.
            if (file >= 0 && writeError == 0) {
                writeError = n == 0 ? EIO : errno;
            }
            // The pipe serves the connection's later uploads too, which must
            // never begin with this one's bytes: they read without it.
            pipeOut_.reset();
            pipeIn_.reset();
            break;
        }
        appendScratch(writeError == 0 ? file : -1, static_cast<std::size_t>(n), writeError);
        length -= static_cast<std::size_t>(n);
    }
}

ssize_t DataIntake::take(int sock, int file, std::size_t maxLength, int &writeError)
{
    writeError = 0;
    if (!pipeIn_.valid()) {
        return readAndAppend(sock, file, maxLength, writeError);
    }
    ssize_t n = 0;
    do {
        n = ::splice(sock, nullptr, pipeIn_.get(), nullptr, atMost(maxLength, pipeCapacity_), SPLICE_F_MOVE);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && spliceUnsupported()) {
        // A socket that cannot be spliced is read instead.
        pipeIn_.reset();
        pipeOut_.reset();
        return readAndAppend(sock, file, maxLength, writeError);
    }
    if (n > 0) {
        moveToFile(file, static_cast<std::size_t>(n), writeError);
    }
    return n;
}

} // namespace server
