// Server text made fit for a terminal: whatever the bytes, what is shown is
// valid UTF-8 holding no control byte but newline and tab, no NUL, no
// format character and no line or paragraph separator; text
// that was already fit passes unchanged; and showing the bytes in two
// pieces, the unfinished character of the first kept for the second, shows
// the same as showing them at once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "FileName.hpp"
#include "FuzzCheck.hpp"
#include "Printable.hpp"

namespace {

bool holdsHiddenCharacter(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t codePoint = -1;
        const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t *>(text.data()) + at,
                                                         static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
        FUZZ_CHECK(length > 0);
        const utf8proc_category_t category = utf8proc_category(codePoint);
        if (category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP) {
            return true;
        }
        at += static_cast<std::size_t>(length);
    }
    return false;
}

bool fitToShow(std::string_view text)
{
    if (!names::isValidUtf8(text)) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
            return false;
        }
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            return false;
        }
    }
    return !holdsHiddenCharacter(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::size_t cut = data[0] % size;
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    const std::string shown = printable::forTerminal(bytes);
    FUZZ_CHECK(fitToShow(shown));
    if (fitToShow(bytes)) {
        FUZZ_CHECK(shown == bytes);
    }

    const std::string_view first = bytes.substr(0, cut);
    const std::size_t kept = printable::unfinishedTail(first);
    FUZZ_CHECK(kept <= 3 && kept <= first.size());
    const std::string inPieces = printable::forTerminal(first.substr(0, first.size() - kept)) +
                                 printable::forTerminal(bytes.substr(first.size() - kept));
    FUZZ_CHECK(inPieces == shown);
    return 0;
}
