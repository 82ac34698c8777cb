// From received name bytes to the file name: the field is NUL-terminated and
// NUL-filled, the stored name has no directory part, and a name that is
// accepted always names a plain file of the working directory. No name
// that lists like an accepted one is accepted too: neither with white space
// at an end, nor with an invisible character inside, nor decomposed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "Checksum.hpp"
#include "FileName.hpp"
#include "FuzzCheck.hpp"
#include "Protocol.hpp"
#include "Wire.hpp"
#include "session/ServerLogic.hpp"

namespace {

// The bidirectional controls (U+202A to U+202E, U+2066 to U+2069), which
// reorder what a listing shows.
bool holdsBidiControl(std::string_view name)
{
    for (std::size_t i = 0; i + 2 < name.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(name[i]);
        const auto b1 = static_cast<unsigned char>(name[i + 1]);
        const auto b2 = static_cast<unsigned char>(name[i + 2]);
        if (b0 == 0xe2 && ((b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9))) {
            return true;
        }
    }
    return false;
}

std::string decomposed(std::string_view name)
{
    const std::string copy(name);
    utf8proc_uint8_t *nfd = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t *>(copy.c_str()));
    FUZZ_CHECK(nfd != nullptr);
    std::string text(reinterpret_cast<const char *>(nfd));
    std::free(nfd);
    return text;
}

// Names that list exactly as the accepted `name` does.
void lookAlikesAreRefused(std::string_view name)
{
    const std::string whole(name);
    FUZZ_CHECK(!holdsBidiControl(name));
    FUZZ_CHECK(names::unsafeFileNameReason(whole + " "));
    FUZZ_CHECK(names::unsafeFileNameReason(whole + "\u00a0"));
    FUZZ_CHECK(names::unsafeFileNameReason(" " + whole));
    // An invisible character after the first one, wherever that ends.
    std::size_t cut = 1;
    while (cut < whole.size() && (static_cast<unsigned char>(whole[cut]) & 0xc0U) == 0x80U) {
        ++cut;
    }
    for (const char *invisible : {"\u200b", "\u200d", "\u2060", "\ufeff", "\u00ad", "\u3164", "\u034f"}) {
        FUZZ_CHECK(names::unsafeFileNameReason(whole.substr(0, cut) + invisible + whole.substr(cut)));
    }
    const std::string nfd = decomposed(name);
    if (nfd != whole) {
        FUZZ_CHECK(names::unsafeFileNameReason(nfd));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 8 || size > 8 + proto::kReceiveBufferSize) {
        return 0;
    }
    const std::int32_t imagesize = wire::decodeInt32(data, 4);
    const std::int32_t checksum = wire::decodeInt32(data + 4, 4);
    const std::string_view bytes(reinterpret_cast<const char *>(data + 8), size - 8);

    char imagename[server::kNameFieldSize];
    std::memset(imagename, 'x', sizeof imagename);
    server::copyName(bytes, imagename);
    const std::size_t length = strnlen(imagename, sizeof imagename);
    FUZZ_CHECK(length < sizeof imagename);
    FUZZ_CHECK(length <= 199);
    for (std::size_t i = length; i < sizeof imagename; ++i) {
        FUZZ_CHECK(imagename[i] == '\0');
    }
    const std::string_view text = bytes.substr(0, bytes.find('\0'));
    FUZZ_CHECK(std::string_view(imagename, length) == text.substr(0, 199));

    char receipt[proto::kReceiptSize];
    server::formatNameReceipt(receipt, imagename);
    FUZZ_CHECK(strnlen(receipt, sizeof receipt) < sizeof receipt);

    const std::string_view stored = server::storedName(imagename);
    FUZZ_CHECK(stored.find('/') == std::string_view::npos);
    FUZZ_CHECK(stored.data() + stored.size() == imagename + length);

    const server::MetadataVerdict verdict = server::judgeMetadata(imagesize, checksum, stored);
    if (verdict == server::MetadataVerdict::Accept) {
        FUZZ_CHECK(!stored.empty());
        FUZZ_CHECK(stored != "." && stored != "..");
        FUZZ_CHECK(stored.find('/') == std::string_view::npos);
        FUZZ_CHECK(stored.substr(0, 10) != ".incoming-");
        FUZZ_CHECK(!names::unsafeFileNameReason(stored));
        lookAlikesAreRefused(stored);
        FUZZ_CHECK(calcChecksum(imagesize) == checksum);
        FUZZ_CHECK(imagesize <= proto::kMaxImageSize);
    }
    if (calcChecksum(imagesize) != checksum) {
        FUZZ_CHECK(verdict == server::MetadataVerdict::ChecksumMismatch);
    }
    return 0;
}
