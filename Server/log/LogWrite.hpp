// One write of whole lines to the log's output, and the count of what the
// output could not take, which the next write tells of on a line of its
// own. Every process of the server writes its lines through here.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

#include "log/Log.hpp"
#include "log/LogText.hpp"

namespace server {

// Pieces of one write: time stamp, token, text, and a cut's mark and
// newline, per line. Few: what the server writes at once is a line or
// three, and the listener writes through here right after each fork, where
// every page of stack it reaches is a page copied.
constexpr std::size_t kPiecesPerWrite = 16;
constexpr std::size_t kPiecesPerLine = 5;

// One write of whole lines.
struct Batch {
    struct iovec pieces[kPiecesPerWrite];
    std::size_t count = 0;
    std::size_t bytes = 0;
    // Where each line ends, in bytes from the start of the write.
    std::size_t lineEnds[kPiecesPerWrite];
    std::size_t lines = 0;
    // Lost lines its first line tells of, given back if it is not written.
    std::uint64_t told = 0;
    char notice[96];
};

// The time stamp a line begins with, empty without --log-timestamps.
struct Stamp {
    char text[kLogTimestampSize + 1] = {};
    std::size_t size = 0;
};

// How the log reaches `fd`: nothing for /dev/null, a descriptor of the
// server's own, non-blocking, for a pipe or a terminal.
LogOutput outputFor(int fd);

LogOutput &outputOf(LogLinks &links, LogStream stream);
LogStreamState &stateOf(LogLinks &links, LogStream stream);

void add(Batch &batch, const char *data, std::size_t size);
void endLine(Batch &batch);

// Writes the batch; what the log did not take is counted for the next
// notice, and a line it took only in part leaves the next write to begin on
// a line of its own.
void flush(LogLinks &links, LogStream stream, Batch &batch);

Stamp stampNow(const LogLinks &links);

// A batch begins with the notice of lines lost before it, if any, on a
// line of its own.
void beginBatch(LogLinks &links, LogStream stream, Batch &batch, const Stamp &stamp);

} // namespace server
