// Moving an upload's data from the socket into its file. Where the kernel
// can, the bytes go through a pipe by splice and never pass through the
// process; otherwise they are read and written in pieces.
#pragma once

#include <cstddef>
#include <memory>

#include <sys/types.h>

#include "Wire.hpp"

namespace server {

// One serves all the uploads of a connection.
class DataIntake {
public:
    DataIntake();

    // Takes up to `maxLength` bytes off `sock` and appends them to `file`,
    // or only takes them off the socket when `file` is -1. Returns the number
    // taken, 0 at the end of the stream, or -1 with errno set when the read
    // failed (an expired receive time-out included). A failed write leaves
    // its errno in `writeError` (0 otherwise); what was taken is still taken,
    // so the sender stays in step, and the caller passes -1 from then on.
    ssize_t take(int sock, int file, std::size_t maxLength, int &writeError);

private:
    ssize_t readAndAppend(int sock, int file, std::size_t maxLength, int &writeError);
    void appendScratch(int file, std::size_t length, int &writeError);
    void moveToFile(int file, std::size_t length, int &writeError);
    char *scratch();

    wire::Fd pipeOut_;
    wire::Fd pipeIn_;
    std::size_t pipeCapacity_ = 0;
    bool spliceToFile_ = true;
    // For data that is read rather than spliced: where no pipe could be made,
    // or to discard what the file can no longer take.
    std::unique_ptr<char[]> scratch_;
};

} // namespace server
