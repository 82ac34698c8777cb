#include "core/SourceBlock.hpp"

#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#if IT_WITH_NETTLE
#include <nettle/sha2.h>
#else
#error "the server needs Nettle's SHA-256: install nettle-dev (Debian) and configure again"
#endif

namespace server {

bool isIpv4Mapped(const unsigned char (&address)[16])
{
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

SourceBlock sourceBlockOf(const unsigned char (&address)[16], SourcePrefix prefix)
{
    SourceBlock block;
    std::memcpy(block.address, address, sizeof block.address);
    block.prefixLength = isIpv4Mapped(address) ? 96 + prefix.ipv4Bits : prefix.ipv6Bits;
    for (unsigned bit = block.prefixLength; bit < 128; ++bit) {
        block.address[bit / 8] &= static_cast<unsigned char>(~(0x80U >> (bit % 8)));
    }
    return block;
}

SourceBlock certificateBlockOf(std::string_view name)
{
    SourceBlock block;
    struct sha256_ctx hash{};
    sha256_init(&hash);
    sha256_update(&hash, name.size(), reinterpret_cast<const std::uint8_t *>(name.data()));
    sha256_digest(&hash, sizeof block.address, block.address);
    block.prefixLength = kCertificatePrefixLength;
    return block;
}

bool isCertificateBlock(const SourceBlock &block) { return block.prefixLength == kCertificatePrefixLength; }

std::string sourceBlockText(const SourceBlock &block)
{
    if (isCertificateBlock(block)) {
        return "a certificate name";
    }
    char text[INET6_ADDRSTRLEN] = {};
    unsigned bits = block.prefixLength;
    bool converted = false;
    if (isIpv4Mapped(block.address) && bits >= 96) {
        converted = ::inet_ntop(AF_INET, block.address + 12, text, sizeof text) != nullptr;
        bits -= 96;
        if (converted && bits == 32) {
            return text;
        }
    } else {
        converted = ::inet_ntop(AF_INET6, block.address, text, sizeof text) != nullptr;
        if (converted && bits == 128) {
            return text;
        }
    }
    if (!converted) {
        return "?";
    }
    return std::string{text} + "/" + std::to_string(bits);
}

bool parsePrefixLength(std::string_view text, unsigned maximum, unsigned &length)
{
    if (text.empty() || text.size() > 3) {
        return false;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > maximum) {
        return false;
    }
    length = value;
    return true;
}

bool parseSourcePrefix(std::string_view text, SourcePrefix &prefix)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    SourcePrefix parsed;
    // A block of no bits would be every client at once.
    if (!parsePrefixLength(text.substr(0, colon), 32, parsed.ipv4Bits) ||
        !parsePrefixLength(text.substr(colon + 1), 128, parsed.ipv6Bits) || parsed.ipv4Bits == 0 ||
        parsed.ipv6Bits == 0) {
        return false;
    }
    prefix = parsed;
    return true;
}

} // namespace server
