#include "proxy/ProxyHeader.hpp"

#include <algorithm>
#include <cstring>

#include "proxy/ProxyLine.hpp"
#include "proxy/ProxyTls.hpp"

namespace server {
namespace {

// No header of either version is shorter than "PROXY UNKNOWN\r\n".
constexpr std::size_t kShortestHeader = 15;

// ---- version 2: signature, version and command, family, length, block ----

constexpr unsigned char kV2Signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r',
                                            '\n', 'Q',  'U',  'I',  'T',  '\n'};
constexpr std::size_t kTlvHeader = 3; // type, then a 2-byte big-endian length

// Bytes of addresses a PROXY block of this family and transport starts
// with, or 0 for combinations the protocol does not define (which it says
// receivers must refuse); `known` tells the two apart from UNSPEC.
struct AddressBlock {
    bool known;
    std::size_t size;
    ProxyFamily family;
};
AddressBlock addressBlock(unsigned char familyAndTransport)
{
    switch (familyAndTransport) {
    case 0x00: // UNSPEC
        return {true, 0, ProxyFamily::None};
    case 0x11: // TCP over IPv4: source, destination, two ports
        return {true, 12, ProxyFamily::Inet4};
    case 0x12: // UDP over IPv4
        return {true, 12, ProxyFamily::None};
    case 0x21: // TCP over IPv6
        return {true, 36, ProxyFamily::Inet6};
    case 0x22: // UDP over IPv6
        return {true, 36, ProxyFamily::None};
    case 0x31: // UNIX stream: two 108-byte paths
    case 0x32: // UNIX datagram
        return {true, 216, ProxyFamily::None};
    default:
        return {false, 0, ProxyFamily::None};
    }
}

ProxyHeader parseVersion2(const unsigned char *bytes, std::size_t length)
{
    if (std::memcmp(bytes, kV2Signature, std::min(length, sizeof kV2Signature)) != 0) {
        return malformedProxyHeader(kNotAProxyHeader);
    }
    constexpr std::size_t kVersionAndCommand = 12;
    constexpr std::size_t kFamily = 13;
    constexpr std::size_t kLength = 14;
    if (length > kVersionAndCommand) {
        if ((bytes[kVersionAndCommand] >> 4) != 2) {
            return malformedProxyHeader("PROXY v2 header has a version other than 2");
        }
        if ((bytes[kVersionAndCommand] & 0x0F) > 1) {
            return malformedProxyHeader("PROXY v2 header has an unknown command");
        }
    }
    const bool proxy = length > kVersionAndCommand && (bytes[kVersionAndCommand] & 0x0F) == 1;
    const AddressBlock block = length > kFamily ? addressBlock(bytes[kFamily]) : AddressBlock{true, 0, ProxyFamily::None};
    if (proxy && !block.known) {
        return malformedProxyHeader("PROXY v2 header has an unknown address family");
    }
    ProxyHeader header;
    if (length < kProxyV2FixedLength) {
        header.missing = kProxyV2FixedLength - length;
        return header;
    }
    const std::size_t end = kProxyV2FixedLength + bigEndian16(bytes + kLength);
    if (proxy) {
        if (end < kProxyV2FixedLength + block.size) {
            return malformedProxyHeader("PROXY v2 header is too short for its addresses");
        }
        // The TLVs after the addresses must fill the block exactly; each is
        // judged as soon as its own length has arrived, and what a balancer
        // says of the client's TLS as soon as each of its parts has.
        std::size_t at = kProxyV2FixedLength + block.size;
        bool sslSeen = false;
        while (at < end) {
            if (end - at < kTlvHeader) {
                return malformedProxyHeader("PROXY v2 header ends inside a TLV");
            }
            if (length < at + kTlvHeader) {
                break;
            }
            const std::size_t value = bigEndian16(bytes + at + 1);
            if (value > end - at - kTlvHeader) {
                return malformedProxyHeader("PROXY v2 header has a TLV past its end");
            }
            if (bytes[at] == kTlvSsl) {
                // Two could say different things of one client.
                if (sslSeen) {
                    return malformedProxyHeader("PROXY v2 header has two SSL TLVs");
                }
                sslSeen = true;
                const std::size_t start = at + kTlvHeader;
                const std::size_t in = length > start ? std::min(length - start, value) : 0;
                const std::string_view fault = judgeSslTlv(bytes + start, in, value, header.tls);
                if (!fault.empty()) {
                    return malformedProxyHeader(fault);
                }
            }
            at += kTlvHeader + value;
        }
    }
    if (length < end) {
        header.missing = end - length;
        return header;
    }
    header.state = ProxyState::Complete;
    header.length = end;
    header.version = 2;
    header.command = proxy ? ProxyCommand::Proxy : ProxyCommand::Local;
    if (proxy && block.family == ProxyFamily::Inet4) {
        header.family = ProxyFamily::Inet4;
        header.source[10] = 0xFF;
        header.source[11] = 0xFF;
        std::memcpy(header.source + 12, bytes + kProxyV2FixedLength, 4);
        // Behind the two addresses: the source port, then the destination's.
        header.sourcePort = bigEndian16(bytes + kProxyV2FixedLength + 8);
    } else if (proxy && block.family == ProxyFamily::Inet6) {
        header.family = ProxyFamily::Inet6;
        std::memcpy(header.source, bytes + kProxyV2FixedLength, sizeof header.source);
        header.sourcePort = bigEndian16(bytes + kProxyV2FixedLength + 32);
    }
    return header;
}

} // namespace

ProxyHeader parseProxyHeader(const unsigned char *bytes, std::size_t length)
{
    if (length == 0) {
        ProxyHeader header;
        header.missing = kShortestHeader;
        return header;
    }
    if (bytes[0] == kProxyLineStart.front()) {
        return parseProxyLine(bytes, length);
    }
    if (bytes[0] == kV2Signature[0]) {
        return parseVersion2(bytes, length);
    }
    return malformedProxyHeader(kNotAProxyHeader);
}

} // namespace server
