#include "FileName.hpp"

#include <cstdlib>
#include <cstring>

#include <utf8proc.h>

namespace names {

namespace {

const utf8proc_uint8_t *bytesOf(std::string_view text)
{
    return reinterpret_cast<const utf8proc_uint8_t *>(text.data());
}

// The code point that starts at `at` and its length in bytes; a length of 0
// or less where no valid sequence starts.
struct Decoded {
    utf8proc_int32_t codePoint = -1;
    utf8proc_ssize_t length = 0;
};

Decoded decodeAt(std::string_view text, std::size_t at)
{
    Decoded decoded;
    decoded.length = utf8proc_iterate(bytesOf(text) + at, static_cast<utf8proc_ssize_t>(text.size() - at),
                                      &decoded.codePoint);
    return decoded;
}

// U+FDD0 to U+FDEF, and the last two code points of every plane: kept for
// a program's own use, never to be exchanged as text.
bool isNoncharacter(utf8proc_int32_t codePoint)
{
    return (codePoint >= 0xFDD0 && codePoint <= 0xFDEF) || (codePoint & 0xFFFE) == 0xFFFE;
}

// Why one character does not show as what it is, or nothing.
std::optional<std::string_view> hiddenCharacterReason(utf8proc_int32_t codePoint)
{
    switch (utf8proc_category(codePoint)) {
    case UTF8PROC_CATEGORY_CC:
        return "holds a control character";
    case UTF8PROC_CATEGORY_CF:
        return "holds a format character";
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
        return "holds a line or paragraph separator";
    case UTF8PROC_CATEGORY_CO:
        return "holds a private-use character";
    default:
        break;
    }
    if (isNoncharacter(codePoint)) {
        return "holds a noncharacter";
    }
    if (utf8proc_get_property(codePoint)->ignorable) {
        return "holds an invisible character";
    }
    return std::nullopt;
}

bool isSpaceSeparator(utf8proc_int32_t codePoint)
{
    return utf8proc_category(codePoint) == UTF8PROC_CATEGORY_ZS;
}

// Whether composing the valid UTF-8 `text` (normalization form C) leaves
// it as it is.
bool isComposed(std::string_view text)
{
    utf8proc_uint8_t *composed = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(bytesOf(text), static_cast<utf8proc_ssize_t>(text.size()), &composed,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    const bool same = length >= 0 && static_cast<std::size_t>(length) == text.size() &&
                      std::memcmp(composed, text.data(), text.size()) == 0;
    std::free(composed);
    return same;
}

} // namespace

bool isValidUtf8(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Decoded decoded = decodeAt(bytes, at);
        if (decoded.length <= 0) {
            return false;
        }
        at += static_cast<std::size_t>(decoded.length);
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
    utf8proc_int32_t first = -1;
    utf8proc_int32_t last = -1;
    for (std::size_t at = 0; at < fileName.size();) {
        const Decoded decoded = decodeAt(fileName, at);
        if (const std::optional<std::string_view> reason = hiddenCharacterReason(decoded.codePoint)) {
            return reason;
        }
        first = at == 0 ? decoded.codePoint : first;
        last = decoded.codePoint;
        at += static_cast<std::size_t>(decoded.length);
    }
    if (first >= 0 && isSpaceSeparator(first)) {
        return "begins with white space";
    }
    if (last >= 0 && isSpaceSeparator(last)) {
        return "ends with white space";
    }
    if (!isComposed(fileName)) {
        return "is not in Unicode normalization form C";
    }
    return std::nullopt;
}

} // namespace names
