// Console text: the tokenizer's tokens lie inside the text of the chunk,
// hold no delimiter of their own, end at a NUL written in place, and an
// absent token is never followed by a present one. The same bytes as
// console input are cut into pieces that end at their first newline and
// never pass 1024 bytes, and as an upload line they give a path inside the
// text and an extension at its end, taken from the file's own name.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "ClientLogic.hpp"
#include "FuzzCheck.hpp"
#include "Protocol.hpp"

namespace {

void checkToken(const std::optional<std::string_view> &token, const char *chunk, std::size_t textLength,
                char delimiter)
{
    if (!token) {
        return;
    }
    FUZZ_CHECK(!token->empty());
    FUZZ_CHECK(token->data() >= chunk);
    FUZZ_CHECK(token->data() + token->size() <= chunk + textLength);
    FUZZ_CHECK(token->find(delimiter) == std::string_view::npos);
    FUZZ_CHECK(token->find('\0') == std::string_view::npos);
    const std::size_t end = static_cast<std::size_t>(token->data() - chunk) + token->size();
    // The token ends at the end of the text or at its delimiter, now a NUL.
    FUZZ_CHECK(end == textLength || chunk[end] == '\0');
}

void checkImageLine(const char *chunk, std::size_t size, std::size_t textLength)
{
    const client::ImageRequest request = client::parseImageLine(chunk, size);
    FUZZ_CHECK(request.path || !request.extension);
    if (!request.path) {
        return;
    }
    const std::string_view path = *request.path;
    FUZZ_CHECK(!path.empty());
    FUZZ_CHECK(path.data() > chunk && path.data() + path.size() <= chunk + textLength);
    FUZZ_CHECK(path.find('\n') == std::string_view::npos);
    // The path starts right after the space that ends the command word.
    FUZZ_CHECK(path.data()[-1] == ' ');
    FUZZ_CHECK(std::string_view(chunk, static_cast<std::size_t>(path.data() - chunk) - 1)
                   .find_first_not_of(' ') != std::string_view::npos);
    if (request.extension) {
        const std::string_view extension = *request.extension;
        FUZZ_CHECK(!extension.empty());
        FUZZ_CHECK(extension.data() + extension.size() == path.data() + path.size());
        FUZZ_CHECK(extension.data()[-1] == '.');
        FUZZ_CHECK(extension.find('/') == std::string_view::npos);
    }
}

// Cuts the whole input into pieces as the console reader does.
void checkConsolePieces(const std::string &input)
{
    std::size_t at = 0;
    while (at < input.size()) {
        const client::ConsolePiece piece =
            client::nextConsolePiece(input.data() + at, input.size() - at, true);
        FUZZ_CHECK(piece.length > 0 && piece.length <= client::kMaxConsolePiece);
        FUZZ_CHECK(at + piece.length <= input.size());
        const std::string_view taken(input.data() + at, piece.length);
        FUZZ_CHECK(taken.find('\n') == (piece.endsLine ? piece.length - 1 : std::string_view::npos));
        // Short of a newline only at the end of input or at the longest piece.
        FUZZ_CHECK(piece.endsLine || at + piece.length == input.size() ||
                   piece.length == client::kMaxConsolePiece);
        // Without the end of input, a piece is handed out only when complete.
        const client::ConsolePiece early =
            client::nextConsolePiece(input.data() + at, input.size() - at, false);
        FUZZ_CHECK(early.length == 0 || early.length == piece.length);
        std::string copy(taken);
        const std::size_t kept = client::dropCarriageReturn(copy.data(), copy.size());
        FUZZ_CHECK(kept == copy.size() || (kept + 1 == copy.size() && taken.substr(taken.size() - 2) == "\r\n"));
        FUZZ_CHECK(copy.substr(0, kept - (kept > 0 ? 1 : 0)) == taken.substr(0, kept - (kept > 0 ? 1 : 0)));
        at += piece.length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > proto::kReceiveBufferSize) {
        return 0;
    }
    char chunk[proto::kReceiveBufferSize];
    std::memcpy(chunk, data, size);
    const std::string original(chunk, size);
    const std::size_t textLength = std::string_view(original.data(), size).find('\0') == std::string_view::npos
                                       ? size
                                       : original.find('\0');

    checkImageLine(chunk, size, textLength);
    checkConsolePieces(original);

    const client::LineTokens tokens = client::splitLine(chunk, size);
    checkToken(tokens.command, chunk, textLength, ' ');
    checkToken(tokens.base, chunk, textLength, '.');
    checkToken(tokens.extension, chunk, textLength, '\n');
    FUZZ_CHECK(tokens.command || !tokens.base);
    FUZZ_CHECK(tokens.base || !tokens.extension);
    if (tokens.command && tokens.base) {
        FUZZ_CHECK(tokens.command->data() < tokens.base->data());
    }
    if (tokens.base && tokens.extension) {
        FUZZ_CHECK(tokens.base->data() < tokens.extension->data());
    }
    // Only delimiters become NUL, and nothing past the text is touched.
    for (std::size_t i = 0; i < size; ++i) {
        if (chunk[i] != original[i]) {
            FUZZ_CHECK(i < textLength && chunk[i] == '\0');
            FUZZ_CHECK(original[i] == ' ' || original[i] == '.' || original[i] == '\n');
        }
    }
    // Text with something besides spaces always yields a first token.
    if (std::string_view(original.data(), textLength).find_first_not_of(' ') != std::string_view::npos) {
        FUZZ_CHECK(tokens.command.has_value());
    }
    return 0;
}
