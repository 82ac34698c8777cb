#include "FileName.hpp"

#include <cstddef>

namespace names {

namespace {

// The length of the UTF-8 sequence that starts at `bytes[at]`, or 0 when no
// valid sequence starts there.
std::size_t utf8SequenceLength(std::string_view bytes, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // No overlong forms, no UTF-16 surrogates.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // No overlong forms, nothing above U+10FFFF.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (bytes.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        const unsigned char from = i == 1 ? low : 0x80;
        const unsigned char to = i == 1 ? high : 0xbf;
        if (next < from || next > to) {
            return 0;
        }
    }
    return length;
}

} // namespace

bool isValidUtf8(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = utf8SequenceLength(bytes, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::optional<std::string_view> unsafeFileNameReason(std::string_view fileName)
{
    if (!fileName.empty() && fileName.front() == '.') {
        return "begins with '.'";
    }
    if (!fileName.empty() && fileName.front() == '-') {
        return "begins with '-'";
    }
    for (const char c : fileName) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return "holds a control character";
        }
    }
    if (!isValidUtf8(fileName)) {
        return "is not valid UTF-8";
    }
    // The C1 controls (U+0080 to U+009F, two bytes from 0xc2 0x80) are
    // control characters too: some terminals take U+009B for the start of a
    // sequence.
    for (std::size_t i = 0; i + 1 < fileName.size(); ++i) {
        if (static_cast<unsigned char>(fileName[i]) == 0xc2 &&
            static_cast<unsigned char>(fileName[i + 1]) <= 0x9f) {
            return "holds a control character";
        }
    }
    return std::nullopt;
}

} // namespace names
