// The console: standard input read one line at a time, so that lines piped
// in several to a read behave as typed ones, each ending at its newline. A
// terminal hands over each line by itself, and a piece without a newline
// only when the user ends it with Ctrl-D: that piece is a line of its own.
#pragma once

#include <cstddef>

#include <unistd.h>

#include "ClientLogic.hpp"

namespace console {

struct Line {
    std::size_t length = 0; // 0: the input has ended
    bool endsLine = false;  // false: the line goes on past this piece
};

// Holds what was read from standard input and not yet handed out.
class Reader {
public:
    // The next piece of a line into `buf`: through its newline, at most
    // client::kMaxConsolePiece bytes, a carriage return before the newline
    // dropped. A failed read ends the program in the perror form.
    Line readLine(char (&buf)[client::kMaxConsolePiece]);
    // Consumes the rest of the line whose first piece did not end it.
    void skipRestOfLine();

private:
    // Waits for more input; false once it has ended.
    bool fill();

    char pending_[4 * client::kMaxConsolePiece] = {};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool terminal_ = ::isatty(STDIN_FILENO) == 1;
};

} // namespace console
