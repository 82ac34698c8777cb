#include "Console.hpp"

#include <cstring>

#include <unistd.h>

#include "ServerLink.hpp"
#include "Wire.hpp"

namespace console {

bool Reader::fill()
{
    if (atEnd_) {
        return false;
    }
    if (start_ > 0) {
        std::memmove(pending_, pending_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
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

Line Reader::readLine(char (&buf)[client::kMaxConsolePiece])
{
    for (;;) {
        // What the terminal handed over, or the last of the input, ends a line.
        const bool endIsLineEnd = atEnd_ || terminal_;
        const client::ConsolePiece piece =
            client::nextConsolePiece(pending_ + start_, end_ - start_, endIsLineEnd);
        if (piece.length > 0) {
            std::memcpy(buf, pending_ + start_, piece.length);
            start_ += piece.length;
            const bool endsLine = piece.endsLine || (endIsLineEnd && start_ == end_);
            return {client::dropCarriageReturn(buf, piece.length), endsLine};
        }
        if (!fill() && start_ == end_) {
            return {};
        }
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
        if (!fill()) {
            return;
        }
    }
}

} // namespace console
