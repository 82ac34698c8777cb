// The log's writer: the process of the server's own that alone writes its
// standard output and error (see log/Log.hpp). It reads the lines the listener
// and the serving processes hand it over local sockets, counts each against
// the budget of its source block (LogBudget), stamps it when asked, writes
// it without waiting long for a log that takes nothing, and tells the
// summaries when they are due. Here too is the form of the messages on
// those sockets, which both sides share.
#pragma once

#include <cstddef>

namespace server {

// A message that begins with these bytes is the server's word to the writer,
// not a line: no line the server writes begins with a NUL byte.
inline constexpr char kLogTagStart[3] = {'\0', 'I', 'X'};
inline constexpr char kLogLineTag = 'L';    // a line about a block: the block, then the line
inline constexpr char kLogServingTag = 'R'; // the sender serves a client of this block
inline constexpr char kLogEndedTag = 'E';   // this serving process has ended
inline constexpr std::size_t kLogTagSize = sizeof kLogTagStart + 1;
inline constexpr std::size_t kLogBlockSize = 17;

// Becomes the writer, reading the serving processes' standard output and
// error and the listener's, in that order of `reads`; ends when every
// process that writes to it has ended.
[[noreturn]] void becomeLogWriter(bool timestamps, int (&reads)[4]);

} // namespace server
