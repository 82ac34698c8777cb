#include "Console.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <editline/readline.h>
#include <unistd.h>

#include "ServerLink.hpp"
#include "Wire.hpp"

namespace console {
namespace {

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

Reader::Reader()
{
    if (terminal_) {
        using_history();
        rl_attempted_completion_function = completeAfterImage;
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

bool Reader::fillFromEditor(const std::string &prompt)
{
    if (edited_.empty()) {
        (void)std::fflush(stdout);
        char *typed = readline(prompt.c_str());
        if (typed == nullptr) {
            return false;
        }
        const std::string_view line(typed);
        // A session's history: the lines worth recalling, once each in a row.
        if (line.find_first_not_of(' ') != std::string_view::npos) {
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
    return true;
}

bool Reader::fill(const std::string &prompt)
{
    if (atEnd_) {
        return false;
    }
    if (start_ > 0) {
        std::memmove(pending_, pending_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (terminal_) {
        if (!fillFromEditor(prompt)) {
            atEnd_ = true;
            return false;
        }
        return true;
    }
    const ssize_t n = wire::readOnce(STDIN_FILENO, pending_ + end_, sizeof pending_ - end_);
    if (n < 0) {
        serverlink::failWith("error reading from stdin");
    }
    if (n == 0) {
        atEnd_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
}

Line Reader::readLine(char (&buf)[client::kMaxConsolePiece], std::string_view prompt)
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
        if (!fill(editorPrompt) && start_ == end_) {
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
        if (!fill({})) {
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
