#include "session/ServerLogic.hpp"

#include <cstdio>
#include <cstring>

#include "Checksum.hpp"
#include "FileName.hpp"
#include "Wire.hpp"
#include "store/TemporaryName.hpp"

namespace server {

namespace {

// The command word followed at once by a NUL-terminated name message: the
// client's two back-to-back writes arriving in one read. The name is no
// console text and is not searched for "quit".
bool holdsCommandWordAndName(const char *chunk, std::size_t length)
{
    const std::string_view text = wire::chunkText(chunk, length);
    return text.size() > proto::kSendMetadata.size() && text.size() < length &&
           text.substr(0, proto::kSendMetadata.size()) == proto::kSendMetadata;
}

} // namespace

LineKind classifyLine(const char *chunk, std::size_t length)
{
    if (holdsCommandWordAndName(chunk, length)) {
        return LineKind::Upload;
    }
    if (wire::textContains(chunk, length, proto::kQuit)) {
        return LineKind::Quit;
    }
    if (wire::textContains(chunk, length, proto::kSendMetadata)) {
        return LineKind::Upload;
    }
    return LineKind::Unknown;
}

std::string_view bytesAfterCommandWord(const char *chunk, std::size_t length)
{
    const std::size_t at = wire::findInText(chunk, length, proto::kSendMetadata);
    if (at == std::string_view::npos) {
        return {};
    }
    const std::size_t after = at + proto::kSendMetadata.size();
    return {chunk + after, length - after};
}

void copyName(std::string_view bytes, char (&imagename)[kNameFieldSize])
{
    std::memset(imagename, 0, sizeof imagename);
    const std::string_view text = wire::chunkText(bytes.data(), bytes.size());
    const std::size_t kept = text.size() < kNameFieldSize - 1 ? text.size() : kNameFieldSize - 1;
    if (kept > 0) {
        std::memcpy(imagename, text.data(), kept);
    }
}

void formatNameReceipt(char (&field)[proto::kReceiptSize], const char *imagename)
{
    std::memset(field, 0, sizeof field);
    // snprintf cuts a long name; the cut is what the 200-byte field can hold.
    (void)std::snprintf(field, sizeof field, proto::kNameReceiptFormat, imagename);
}

void formatNumberReceipt(char (&field)[proto::kReceiptSize], std::int32_t value)
{
    std::memset(field, 0, sizeof field);
    (void)std::snprintf(field, sizeof field, proto::kNumberReceiptFormat, static_cast<int>(value));
}

std::string_view storedName(std::string_view imagename)
{
    const std::size_t slash = imagename.rfind('/');
    return slash == std::string_view::npos ? imagename : imagename.substr(slash + 1);
}

MetadataVerdict judgeMetadata(std::int32_t imagesize, std::int32_t checksum,
                              std::string_view storedName)
{
    if (calcChecksum(imagesize) != checksum) {
        return MetadataVerdict::ChecksumMismatch;
    }
    if (imagesize > proto::kMaxImageSize) {
        return MetadataVerdict::TooLarge;
    }
    if (storedName.empty() || storedName == "." || storedName == ".." ||
        storedName.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix) {
        return MetadataVerdict::BadName;
    }
    if (names::unsafeFileNameReason(storedName)) {
        return MetadataVerdict::UnsafeName;
    }
    return MetadataVerdict::Accept;
}

} // namespace server
