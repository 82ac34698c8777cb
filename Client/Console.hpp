// The console: standard input read one line at a time, so that lines piped
// in several to a read behave as typed ones, each ending at its newline.
// At a terminal the lines are read with line editing, in the characters of
// the person's locale, a history of the session's console lines (never the
// answers to "Enter name: ") and file-name completion after "image "; there
// Ctrl-C drops the line being typed, and a second Ctrl-C on an empty line
// ends the console. With input from a pipe or a file the bytes are taken as
// they come.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "ClientLogic.hpp"

namespace console {

struct Line {
    std::size_t length = 0; // 0: the input has ended, or was interrupted
    bool endsLine = false;  // false: the line goes on past this piece
    // Ctrl-C at a terminal: for an answer, the person cancelled the
    // question; for a console line, the person asked twice to end.
    bool interrupted = false;
};

// What a line read is for: a console line goes into the history and its
// Ctrl-C drops it, an answer stays out of the history and its Ctrl-C
// cancels the question.
enum class Asking { ConsoleLine, Answer };

// Holds what was read from standard input and not yet handed out.
class Reader {
public:
    // `interrupts`: where a Ctrl-C shows (interrupts::Watch), -1 for none.
    explicit Reader(int interrupts = -1);
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // The next piece of a line into `buf`: through its newline, at most
    // client::kMaxConsolePiece bytes, a carriage return before the newline
    // dropped. `prompt` is shown first, on standard output; at a terminal
    // the line editor shows it. A failed read ends the program in the
    // perror form.
    Line readLine(char (&buf)[client::kMaxConsolePiece], std::string_view prompt = {},
                  Asking asking = Asking::ConsoleLine);
    // Consumes the rest of the line whose first piece did not end it.
    void skipRestOfLine();
    // Consumes the next whole line, if there is one.
    void skipLine();
    // Whether a person types the lines (standard input is a terminal).
    [[nodiscard]] bool terminal() const { return terminal_; }

private:
    enum class Fill { More, Ended, Interrupted };
    // Waits for more input.
    Fill fill(const std::string &prompt, Asking asking);
    Fill fillFromEditor(const std::string &prompt, Asking asking);
    // Reads one line with the editor; nullptr at its end or on Ctrl-C.
    char *edit(const std::string &prompt, bool &interrupted, bool &wasEmpty);
    // Text for the person at the terminal, where the editor writes.
    void tell(std::string_view text);

    char pending_[4 * client::kMaxConsolePiece] = {};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
    bool terminal_ = ::isatty(STDIN_FILENO) == 1;
    // What the line editor returned and pending_ had no room for yet.
    std::string edited_;
    // The terminal, for the editor's output when standard output is not it.
    std::FILE *editorOutput_ = nullptr;
    // A Ctrl-C came on an empty console line, and no line since.
    bool endAsked_ = false;
};

} // namespace console
