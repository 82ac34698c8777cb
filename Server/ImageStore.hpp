#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <sys/types.h>

#include "Wire.hpp"

namespace server {

// An upload on its way to disk: a file in the working directory that has no
// name until commit(), so neither a failed upload nor a serving process that
// is killed half-way leaves anything behind, and an existing file is replaced
// only by a complete new one. (Where the file system has no unnamed files, a
// temporary name ".incoming-<host>-<pid>-<random>" stands in; it is removed
// on every failure, but a killed process leaves it, and its name tells which
// host and process it belonged to.) Every failure is reported on standard
// error as a line of its own: "upload refused: ", what failed and why.
class IncomingImage {
public:
    IncomingImage();
    ~IncomingImage();
    IncomingImage(const IncomingImage &) = delete;
    IncomingImage &operator=(const IncomingImage &) = delete;

    // Takes up to `maxLength` bytes off the socket and appends them to the
    // file. Returns the number taken, 0 at the end of the stream, or -1 with
    // errno set when the read failed (an expired receive time-out included).
    // Once a write has failed the file is dropped at once and later data is
    // only taken off the socket, so a full disk is freed while the sender,
    // still in step, goes on to its verdict.
    ssize_t takeFrom(int sock, std::size_t maxLength);
    // Gives the complete file its name, replacing an existing file atomically
    // and keeping its permissions; an existing file the server may not write
    // to is left alone and the upload fails.
    bool commit(const char *name);

private:
    void drop();
    bool takeOverPermissions(const char *name);
    void openPipe();
    void moveToFile(std::size_t length);
    ssize_t readAndAppend(int sock, std::size_t maxLength);
    void appendScratch(std::size_t length);
    char *scratch();

    wire::Fd file_;
    // Data goes from the socket through this pipe into the file without
    // being copied through the process.
    wire::Fd pipeOut_;
    wire::Fd pipeIn_;
    std::size_t pipeCapacity_ = 0;
    bool spliceToFile_ = true;
    // For data that is read rather than spliced: where no pipe could be made,
    // or to discard what the file can no longer take.
    std::unique_ptr<char[]> scratch_;
    // Where unnamed files are not supported, the file has a temporary name
    // from the start; empty otherwise.
    std::string temporaryPath_;
};

} // namespace server
