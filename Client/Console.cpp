#include "Console.hpp"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <editline/readline.h>
#include <poll.h>
#include <unistd.h>

#include "Interrupts.hpp"
#include "ServerLink.hpp"
#include "Wire.hpp"

namespace console {
namespace {

// The editor calls back without a context of ours: what its callbacks share
// with the reader lives here, for the one reader at a terminal.
struct EditorState {
    int interrupts = -1;
    bool interrupted = false; // the line ended by Ctrl-C
    bool lineWasEmpty = false;
};
EditorState editor;

// The key the editor is handed for a Ctrl-C, which is its own key too where
// the terminal passes it on as a character.
constexpr int kInterruptKey = 3;

// The editor's reader of keys: one character of the locale at a time, from
// standard input, or the interrupt key as soon as a Ctrl-C comes, so the
// editor ends the line at once whatever it holds.
int readKey(std::FILE *in)
{
    std::mbstate_t state{};
    for (;;) {
        struct pollfd watches[2] = {{::fileno(in), POLLIN, 0}, {editor.interrupts, POLLIN, 0}};
        if (::poll(watches, editor.interrupts >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return EOF;
        }
        if (editor.interrupts >= 0 && watches[1].revents != 0 && interrupts::take(editor.interrupts)) {
            return kInterruptKey;
        }
        if (watches[0].revents == 0) {
            continue;
        }
        char byte = 0;
        const ssize_t n = ::read(::fileno(in), &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return EOF;
        }
        wchar_t wide = 0;
        const std::size_t used = std::mbrtowc(&wide, &byte, 1, &state);
        if (used == static_cast<std::size_t>(-2)) {
            continue; // more bytes of the character follow
        }
        if (used == static_cast<std::size_t>(-1)) {
            // No character of the locale: dropped, as the editor's own
            // reader does.
            state = {};
            continue;
        }
        return static_cast<int>(wide);
    }
}

// Bound to the interrupt key: the line ends, marked interrupted. What the
// editor shows of it moves out of the way first.
int interruptLine(int /*count*/, int /*key*/)
{
    editor.interrupted = true;
    editor.lineWasEmpty = rl_end == 0;
    if (rl_line_buffer != nullptr && rl_point >= 0 && rl_point < rl_end) {
        std::FILE *out = rl_outstream != nullptr ? rl_outstream : stdout;
        (void)std::fwrite(rl_line_buffer + rl_point, 1, static_cast<std::size_t>(rl_end - rl_point), out);
    }
    rl_done = 1;
    return 0;
}

// File names are completed only where one is expected: in the word after
// "image" at the start of the line. Elsewhere Tab completes nothing.
char **completeAfterImage(const char *text, int start, int /*end*/)
{
    rl_attempted_completion_over = 1;
    const std::string_view before(rl_line_buffer, static_cast<std::size_t>(start > 0 ? start : 0));
    const std::size_t word = before.find_first_not_of(' ');
    if (word == std::string_view::npos || before.substr(word, 5) != "image") {
        return nullptr;
    }
    const std::string_view rest = before.substr(word + 5);
    if (rest.empty() || rest.find_first_not_of(' ') != std::string_view::npos) {
        return nullptr;
    }
    // The path is taken as typed, to the end of the line: no space after it.
    rl_completion_append_character = '\0';
    return rl_completion_matches(text, rl_filename_completion_function);
}

} // namespace

Reader::Reader(int interrupts)
{
    if (terminal_) {
        // The person's keys are characters of the locale's encoding.
        (void)std::setlocale(LC_CTYPE, "");
        editor.interrupts = interrupts;
        rl_attempted_completion_function = completeAfterImage;
        rl_getc_function = readKey;
        // With standard output sent elsewhere (a log, a pipe) the editor's
        // echo and redrawing belong on the terminal the lines come from,
        // as the terminal's own echo did, not among the output.
        if (::isatty(STDOUT_FILENO) != 1) {
            const int echo = ::dup(STDIN_FILENO);
            editorOutput_ = echo < 0 ? nullptr : ::fdopen(echo, "w");
            if (editorOutput_ == nullptr) {
                if (echo >= 0) {
                    (void)::close(echo);
                }
            } else {
                rl_outstream = editorOutput_;
            }
        }
        // Makes the editor, with its streams, once: a second making would
        // lose what the first one holds. The key is bound in it.
        using_history();
        (void)rl_add_defun("imgxfer-interrupt", interruptLine, kInterruptKey);
    }
}

Reader::~Reader()
{
    if (terminal_) {
        clear_history();
    }
    if (editorOutput_ != nullptr) {
        (void)std::fclose(editorOutput_);
    }
}

void Reader::tell(std::string_view text)
{
    std::FILE *out = editorOutput_ != nullptr ? editorOutput_ : stdout;
    (void)std::fwrite(text.data(), 1, text.size(), out);
    (void)std::fflush(out);
}

char *Reader::edit(const std::string &prompt, bool &interrupted, bool &wasEmpty)
{
    (void)std::fflush(stdout);
    editor.interrupted = false;
    char *typed = readline(prompt.c_str());
    interrupted = editor.interrupted;
    wasEmpty = editor.lineWasEmpty;
    if (interrupted && typed != nullptr) {
        std::free(typed);
        typed = nullptr;
    }
    return typed;
}

Reader::Fill Reader::fillFromEditor(const std::string &prompt, Asking asking)
{
    if (edited_.empty()) {
        char *typed = nullptr;
        for (;;) {
            bool interrupted = false;
            bool wasEmpty = false;
            typed = edit(prompt, interrupted, wasEmpty);
            if (!interrupted) {
                break;
            }
            // As a shell does: the line is dropped, and the next begins.
            tell("^C\n");
            if (asking == Asking::Answer) {
                return Fill::Interrupted;
            }
            if (wasEmpty && endAsked_) {
                return Fill::Interrupted;
            }
            endAsked_ = wasEmpty;
            if (wasEmpty) {
                tell("(Ctrl-C again, or Ctrl-D, ends the client)\n");
            }
        }
        endAsked_ = false;
        if (typed == nullptr) {
            return Fill::Ended;
        }
        const std::string_view line(typed);
        // A session's history: the console lines worth recalling, once each
        // in a row; the answers to a question would only be in the way.
        if (asking == Asking::ConsoleLine && line.find_first_not_of(' ') != std::string_view::npos) {
            const HIST_ENTRY *last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
            if (last == nullptr || last->line == nullptr || line != last->line) {
                (void)add_history(typed);
            }
        }
        edited_.assign(line);
        edited_ += '\n';
        std::free(typed);
    }
    const std::size_t room = sizeof pending_ - end_;
    const std::size_t taken = edited_.size() < room ? edited_.size() : room;
    std::memcpy(pending_ + end_, edited_.data(), taken);
    end_ += taken;
    edited_.erase(0, taken);
    return Fill::More;
}

Reader::Fill Reader::fill(const std::string &prompt, Asking asking)
{
    if (atEnd_) {
        return Fill::Ended;
    }
    if (start_ > 0) {
        std::memmove(pending_, pending_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (terminal_) {
        const Fill filled = fillFromEditor(prompt, asking);
        if (filled == Fill::Ended) {
            atEnd_ = true;
        }
        return filled;
    }
    const ssize_t n = wire::readOnce(STDIN_FILENO, pending_ + end_, sizeof pending_ - end_);
    if (n < 0) {
        serverlink::failWith("error reading from stdin");
    }
    if (n == 0) {
        atEnd_ = true;
        return Fill::Ended;
    }
    end_ += static_cast<std::size_t>(n);
    return Fill::More;
}

Line Reader::readLine(char (&buf)[client::kMaxConsolePiece], std::string_view prompt, Asking asking)
{
    std::string editorPrompt;
    if (terminal_ && editorOutput_ == nullptr) {
        editorPrompt.assign(prompt);
    } else if (!prompt.empty()) {
        std::printf("%.*s", static_cast<int>(prompt.size()), prompt.data());
        (void)std::fflush(stdout);
    }
    for (;;) {
        // The editor hands over whole lines, each with its newline; other
        // input ends a line only where it ends.
        const bool endIsLineEnd = atEnd_;
        const client::ConsolePiece piece =
            client::nextConsolePiece(pending_ + start_, end_ - start_, endIsLineEnd);
        if (piece.length > 0) {
            std::memcpy(buf, pending_ + start_, piece.length);
            start_ += piece.length;
            const bool endsLine = piece.endsLine || (endIsLineEnd && start_ == end_);
            return {client::dropCarriageReturn(buf, piece.length), endsLine};
        }
        const Fill filled = fill(editorPrompt, asking);
        if (filled == Fill::Interrupted) {
            // Nothing of the line was handed out yet: an edited line is
            // handed out whole, the first piece at once.
            Line interrupted;
            interrupted.interrupted = true;
            return interrupted;
        }
        if (filled == Fill::Ended && start_ == end_) {
            return {};
        }
        // The prompt belongs to the first read of the line only.
        editorPrompt.clear();
    }
}

void Reader::skipRestOfLine()
{
    for (;;) {
        const void *newline = std::memchr(pending_ + start_, '\n', end_ - start_);
        if (newline != nullptr) {
            start_ = static_cast<std::size_t>(static_cast<const char *>(newline) - pending_) + 1;
            return;
        }
        start_ = end_;
        if (fill({}, Asking::Answer) != Fill::More) {
            return;
        }
    }
}

void Reader::skipLine()
{
    char piece[client::kMaxConsolePiece];
    const Line line = readLine(piece);
    if (line.length > 0 && !line.endsLine) {
        skipRestOfLine();
    }
}

} // namespace console
