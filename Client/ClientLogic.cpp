#include "ClientLogic.hpp"

#include "Protocol.hpp"
#include "Wire.hpp"

namespace client {
namespace {

// One step of the tokenizer over text[pos, end): skips leading delimiters,
// then takes the token up to the next delimiter, which becomes a NUL.
std::optional<std::string_view> nextToken(char *text, std::size_t end, std::size_t &pos, char delimiter)
{
    while (pos < end && text[pos] == delimiter) {
        ++pos;
    }
    if (pos >= end) {
        return std::nullopt;
    }
    const std::size_t start = pos;
    while (pos < end && text[pos] != delimiter) {
        ++pos;
    }
    const std::string_view token{text + start, pos - start};
    if (pos < end) {
        text[pos] = '\0';
        ++pos;
    }
    return token;
}

} // namespace

LineTokens splitLine(char *chunk, std::size_t length)
{
    const std::size_t end = wire::chunkText(chunk, length).size();
    std::size_t pos = 0;
    LineTokens tokens;
    tokens.command = nextToken(chunk, end, pos, ' ');
    if (tokens.command) {
        tokens.base = nextToken(chunk, end, pos, '.');
    }
    if (tokens.base) {
        tokens.extension = nextToken(chunk, end, pos, '\n');
    }
    return tokens;
}

UploadName chooseUploadName(const char *answer, std::size_t length, std::string_view filetype)
{
    UploadName result;
    std::string_view typed;
    if (length > 1) {
        const std::string_view text = wire::chunkText(answer, length);
        const std::size_t start = text.find_first_not_of('\n');
        if (start != std::string_view::npos) {
            typed = text.substr(start);
            typed = typed.substr(0, typed.find('\n'));
        }
    }
    if (typed.empty()) {
        // A bare newline, or nothing but newlines, takes the default name.
        result.isDefault = true;
        typed = "image";
    }
    result.name.assign(typed);
    result.name.append(filetype);
    result.tooLong = result.name.size() > kMaxUploadNameLength;
    return result;
}

FoundVerdict findVerdict(const char *chunk, std::size_t length)
{
    const std::string_view text = wire::chunkText(chunk, length);
    const std::size_t ack = text.find(proto::kAck);
    if (ack != std::string_view::npos) {
        return {Verdict::Ack, ack + proto::kAck.size()};
    }
    const std::size_t rst = text.find(proto::kRst);
    if (rst != std::string_view::npos) {
        return {Verdict::Rst, rst + proto::kRst.size()};
    }
    return {};
}

} // namespace client
