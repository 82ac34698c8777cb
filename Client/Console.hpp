// The console: standard input read one line at a time, so that lines piped
// in several to a read behave as typed ones, each ending at its newline.
// At a terminal the lines are read with line editing, a history of the
// session's lines and file-name completion after "image "; with input from
// a pipe or a file the bytes are taken as they come.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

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
    Reader();
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // The next piece of a line into `buf`: through its newline, at most
    // client::kMaxConsolePiece bytes, a carriage return before the newline
    // dropped. `prompt` is shown first, on standard output; at a terminal
    // the line editor shows it. A failed read ends the program in the
    // perror form.
    Line readLine(char (&buf)[client::kMaxConsolePiece], std::string_view prompt = {});
    // Consumes the rest of the line whose first piece did not end it.
    void skipRestOfLine();
    // Consumes the next whole line, if there is one.
    void skipLine();
    // Whether a person types the lines (standard input is a terminal).
    [[nodiscard]] bool terminal() const { return terminal_; }

private:
    // Waits for more input; false once it has ended.
    bool fill(const std::string &prompt);
    bool fillFromEditor(const std::string &prompt);

    char pending_[4 * client::kMaxConsolePiece] = {};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool terminal_ = ::isatty(STDIN_FILENO) == 1;
    // What the line editor returned and pending_ had no room for yet.
    std::string edited_;
    // The terminal, for the editor's output when standard output is not it.
    std::FILE *editorOutput_ = nullptr;
};

} // namespace console
