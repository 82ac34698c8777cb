// The client's handling of console text, kept apart from the connection so it
// can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace client {

// The three tokens of a console chunk. Absent tokens are nullopt; present ones
// point into the chunk and never reach past the bytes read.
struct LineTokens {
    std::optional<std::string_view> command;
    std::optional<std::string_view> base;
    std::optional<std::string_view> extension;
};

// Splits the chunk in place like the standard tokenizer: the first token ends
// at a space, the second at a ".", the third at a newline; each delimiter that
// ends a token is overwritten with a NUL. The text ends at the chunk's first
// NUL or at `length`.
LineTokens splitLine(char *chunk, std::size_t length);

// The upload name is kept in a 30-byte field with its NUL, the extension in a
// 4-byte one.
inline constexpr std::size_t kMaxUploadNameLength = 29;
inline constexpr std::size_t kMaxExtensionLength = 3;

struct UploadName {
    std::string name;
    bool isDefault = false;
    bool tooLong = false;
};

// The name the user answered at the prompt, or "image" when the answer is a
// single byte or holds no text, followed by `filetype` (".jpg").
UploadName chooseUploadName(const char *answer, std::size_t length, std::string_view filetype);

enum class Verdict { None, Ack, Rst };

struct FoundVerdict {
    Verdict verdict = Verdict::None;
    // Offset just past the verdict word; what follows in the chunk belongs to
    // the next message.
    std::size_t end = 0;
};

// "ACK" anywhere in the chunk's text is an accept; otherwise "RST" anywhere
// is a reject.
FoundVerdict findVerdict(const char *chunk, std::size_t length);

} // namespace client
