// The console tokenizer: tokens lie inside the text of the chunk, hold no
// delimiter of their own, end at a NUL written in place, and an absent token
// is never followed by a present one.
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
