#include "proxy/ProxyTls.hpp"

#include <cstring>

#include "proxy/ProxyLine.hpp"

namespace server {
namespace {

constexpr std::size_t kSubTlvHeader = 3; // type, then a 2-byte big-endian length

std::uint32_t bigEndian32(const unsigned char *bytes)
{
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

} // namespace

std::string_view verifiedName(const ClientTls &tls)
{
    return tls.certificateVerified && tls.hasCommonName ? tls.name() : std::string_view{};
}

std::string certificateFault(const ClientTls &tls)
{
    if (!tls.reported) {
        return "the balancer's header says nothing of TLS";
    }
    if (!tls.overTls) {
        return "the client did not come over TLS";
    }
    if (!tls.certificateGiven) {
        return "the client gave no certificate";
    }
    if (!tls.certificateVerified) {
        return "the client's certificate did not verify (verify result " + std::to_string(tls.verifyResult) + ")";
    }
    return {};
}

std::string_view judgeSslTlv(const unsigned char *value, std::size_t available, std::size_t length, ClientTls &tls)
{
    if (length < kSslTlvFixedLength) {
        return "PROXY v2 SSL TLV shorter than 5 bytes";
    }
    // The sub-TLVs, each judged as soon as its own header has arrived.
    std::size_t at = kSslTlvFixedLength;
    std::size_t name = 0;
    std::size_t nameLength = 0;
    bool named = false;
    while (at < length) {
        if (length - at < kSubTlvHeader) {
            return "PROXY v2 SSL TLV ends inside a sub-TLV";
        }
        if (available < at + kSubTlvHeader) {
            return {};
        }
        const std::size_t size = bigEndian16(value + at + 1);
        if (size > length - at - kSubTlvHeader) {
            return "PROXY v2 SSL TLV has a sub-TLV past its end";
        }
        if (value[at] == kSubTlvSslCommonName) {
            if (named) {
                return "PROXY v2 SSL TLV has two certificate names";
            }
            if (size == 0) {
                return "PROXY v2 SSL TLV has an empty certificate name";
            }
            if (size > kMaxCertificateNameLength) {
                return "PROXY v2 certificate name longer than 256 bytes";
            }
            named = true;
            name = at + kSubTlvHeader;
            nameLength = size;
        }
        at += kSubTlvHeader + size;
    }
    if (available < length) {
        return {};
    }
    tls = ClientTls{};
    tls.reported = true;
    const unsigned char client = value[0];
    tls.overTls = (client & kClientSsl) != 0;
    tls.certificateGiven = (client & (kClientCertificateOnConnection | kClientCertificateInSession)) != 0;
    tls.verifyResult = bigEndian32(value + 1);
    tls.certificateVerified = tls.overTls && tls.certificateGiven && tls.verifyResult == 0;
    if (named) {
        tls.hasCommonName = true;
        tls.commonNameLength = nameLength;
        std::memcpy(tls.commonName, value + name, nameLength);
    }
    return {};
}

} // namespace server
