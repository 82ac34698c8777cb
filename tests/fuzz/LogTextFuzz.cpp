// The log's text for client bytes: printable ASCII only, one line, nothing
// lost (the escapes read back to the bytes, but for the line's own newline at
// the end), a cut line only ever cut between escapes and marked; and the cap
// of what one connection adds never passed, its notice given at most once.
// A certificate's name: one word of printable ASCII that reads back to the
// name, and a cut one cut between escapes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzCheck.hpp"
#include "log/LogText.hpp"

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Reads the escapes back; none when the text holds anything the escaping
// never writes. `word`: a certificate's name, whose space, comma and colon
// are spelt out too.
std::optional<std::string> unescape(std::string_view text, bool word = false)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c < 0x20 || c > 0x7E || (word && (c == ' ' || c == ',' || c == ':'))) {
            return std::nullopt;
        }
        if (c != '\\') {
            bytes += c;
            continue;
        }
        if (i + 1 >= text.size()) {
            return std::nullopt;
        }
        const char kind = text[++i];
        switch (kind) {
        case '\\': bytes += '\\'; break;
        case '0': bytes += '\0'; break;
        case 't': bytes += '\t'; break;
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 'x': {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            const auto byte = static_cast<unsigned char>(high * 16 + low);
            // Plain characters are never escaped this way.
            const bool separator = byte == ' ' || byte == ',' || byte == ':';
            if (byte >= 0x20 && byte <= 0x7E && !(word && separator)) {
                return std::nullopt;
            }
            bytes += static_cast<char>(byte);
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return bytes;
}

void checkAllowance(std::string_view bytes)
{
    server::ClientTextAllowance allowance;
    std::size_t shown = 0;
    int notices = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Line lengths up to 16 KiB, so the cap is met within the input.
        const std::size_t length = (static_cast<unsigned char>(bytes[i]) << 6U) +
                                   static_cast<unsigned char>(bytes[i + 1]) % 64U;
        const server::ClientTextVerdict verdict = server::admitClientText(allowance, length);
        if (verdict == server::ClientTextVerdict::Show) {
            FUZZ_CHECK(notices == 0);
            shown += length;
        } else if (verdict == server::ClientTextVerdict::CapNotice) {
            FUZZ_CHECK(notices == 0);
            FUZZ_CHECK(shown + length > server::kClientTextAllowance);
            ++notices;
        } else {
            FUZZ_CHECK(notices == 1);
        }
        FUZZ_CHECK(shown <= server::kClientTextAllowance);
        FUZZ_CHECK(allowance.used == shown);
    }
}

void checkCertificateName(std::string_view bytes)
{
    // At most what a header may carry; the first byte sizes a cut.
    if (bytes.empty()) {
        return;
    }
    const std::size_t room = static_cast<unsigned char>(bytes[0]) * 5U;
    const std::string_view name = bytes.substr(1, 256);
    const std::string text = server::certificateText(name);
    if (name.empty()) {
        FUZZ_CHECK(text.empty());
        return;
    }
    FUZZ_CHECK(text.size() <= server::kMaxCertificateText);
    FUZZ_CHECK(text.substr(0, 6) == " cert ");
    const std::optional<std::string> back = unescape(std::string_view{text}.substr(6), true);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == name);
    std::string cut(room + 1, 'x');
    const std::size_t length = server::formatCertificate(cut.data(), cut.size(), name);
    FUZZ_CHECK(length <= room);
    FUZZ_CHECK(cut[length] == '\0');
    FUZZ_CHECK(text.substr(0, length) == std::string_view(cut.data(), length));
    if (length >= 6) {
        const std::optional<std::string> piece = unescape(std::string_view(cut.data() + 6, length - 6), true);
        FUZZ_CHECK(piece.has_value());
        FUZZ_CHECK(name.substr(0, piece->size()) == *piece);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::string_view expected = bytes;
    if (!expected.empty() && expected.back() == '\n') {
        expected.remove_suffix(1);
    }

    checkCertificateName(bytes);
    const std::string escaped = server::escapeClientBytes(bytes);
    const std::optional<std::string> back = unescape(escaped);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == expected);

    const std::string_view label = server::kUnknownLineLabel;
    const std::string line = server::clientTextLine(label, bytes);
    FUZZ_CHECK(line.size() <= server::kMaxLogLine);
    FUZZ_CHECK(line.substr(0, label.size()) == label);
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    const std::string_view text = std::string_view(line).substr(label.size(), line.size() - label.size() - 1);
    if (label.size() + escaped.size() + 1 <= server::kMaxLogLine) {
        FUZZ_CHECK(text == escaped);
    } else {
        FUZZ_CHECK(text.size() >= server::kCutMark.size());
        FUZZ_CHECK(text.substr(text.size() - server::kCutMark.size()) == server::kCutMark);
        const std::string_view shown = text.substr(0, text.size() - server::kCutMark.size());
        const std::optional<std::string> start = unescape(shown);
        FUZZ_CHECK(start.has_value());
        FUZZ_CHECK(expected.substr(0, start->size()) == *start);
        FUZZ_CHECK(start->size() < expected.size());
        // Cut no earlier than the next escape would have needed.
        FUZZ_CHECK(line.size() + 4 > server::kMaxLogLine - 1);
    }

    checkAllowance(bytes);
    return 0;
}
