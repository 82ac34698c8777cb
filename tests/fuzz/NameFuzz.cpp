// From received name bytes to the file name: the field is NUL-terminated and
// NUL-filled, the stored name has no directory part, and a name that is
// accepted always names a plain file of the working directory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Checksum.hpp"
#include "FileName.hpp"
#include "FuzzCheck.hpp"
#include "Protocol.hpp"
#include "Wire.hpp"
#include "session/ServerLogic.hpp"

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
        FUZZ_CHECK(calcChecksum(imagesize) == checksum);
        FUZZ_CHECK(imagesize <= proto::kMaxImageSize);
    }
    if (calcChecksum(imagesize) != checksum) {
        FUZZ_CHECK(verdict == server::MetadataVerdict::ChecksumMismatch);
    }
    return 0;
}
