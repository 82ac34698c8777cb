#include "Printable.hpp"

#include <utf8proc.h>

namespace printable {
namespace {

// What a lead byte asks for: the length of its sequence (0 when it leads
// none) and the range its second byte must fall in (shortest forms only, no
// surrogates, nothing above U+10FFFF).
struct Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

Lead leadOf(unsigned char byte)
{
    Lead lead;
    if (byte >= 0xC2 && byte <= 0xDF) {
        lead.length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        lead.length = 3;
        lead.low = byte == 0xE0 ? 0xA0 : 0x80;
        lead.high = byte == 0xED ? 0x9F : 0xBF;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        lead.length = 4;
        lead.low = byte == 0xF0 ? 0x90 : 0x80;
        lead.high = byte == 0xF4 ? 0x8F : 0xBF;
    }
    return lead;
}

// Whether the bytes after the lead at `at`, as many as there are up to
// `count`, fit the sequence it leads.
bool followersFit(std::string_view bytes, std::size_t at, const Lead &lead, std::size_t count)
{
    for (std::size_t i = 1; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[at + i]);
        const unsigned char low = i == 1 ? lead.low : 0x80;
        const unsigned char high = i == 1 ? lead.high : 0xBF;
        if (byte < low || byte > high) {
            return false;
        }
    }
    return true;
}

// The length of the valid sequence of two to four bytes at `at`, or 0.
std::size_t sequenceLength(std::string_view bytes, std::size_t at)
{
    const Lead lead = leadOf(static_cast<unsigned char>(bytes[at]));
    if (lead.length == 0 || bytes.size() - at < lead.length || !followersFit(bytes, at, lead, lead.length)) {
        return 0;
    }
    return lead.length;
}

// Characters that change how the text around them reads without showing
// themselves: the format characters (U+202E reverses what follows, U+200B
// is not seen) and the line and paragraph separators, which some terminals
// take for line ends.
bool hidesItself(std::string_view sequence)
{
    utf8proc_int32_t codePoint = -1;
    (void)utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(sequence.data()),
                           static_cast<utf8proc_ssize_t>(sequence.size()), &codePoint);
    const utf8proc_category_t category = utf8proc_category(codePoint);
    return category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZL ||
           category == UTF8PROC_CATEGORY_ZP;
}

void appendHex(std::string &out, unsigned char byte)
{
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4U];
    out += kHex[byte & 0x0FU];
}

} // namespace

std::string forTerminal(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte == '\0') {
            ++at;
            continue;
        }
        if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7F)) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        const std::size_t length = byte < 0x80 ? 0 : sequenceLength(bytes, at);
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
        const bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0;
        if (length == 0 || c1) {
            appendHex(out, byte);
            ++at;
            continue;
        }
        // Shown byte by byte, as the control characters are.
        if (hidesItself(bytes.substr(at, length))) {
            for (std::size_t i = 0; i < length; ++i) {
                appendHex(out, static_cast<unsigned char>(bytes[at + i]));
            }
            at += length;
            continue;
        }
        out.append(bytes.substr(at, length));
        at += length;
    }
    return out;
}

std::size_t unfinishedTail(std::string_view bytes)
{
    // A sequence is at most four bytes long: only the last three bytes can
    // begin one that still misses bytes.
    const std::size_t look = bytes.size() < 3 ? bytes.size() : 3;
    for (std::size_t back = 1; back <= look; ++back) {
        const std::size_t at = bytes.size() - back;
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte >= 0x80 && byte <= 0xBF) {
            continue; // a continuation byte: its lead lies further back
        }
        const Lead lead = leadOf(byte);
        if (lead.length <= back || !followersFit(bytes, at, lead, back)) {
            return 0;
        }
        return back;
    }
    return 0;
}

} // namespace printable
