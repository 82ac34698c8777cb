#include "proxy/ProxyHeader.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

namespace server {
namespace {

constexpr std::string_view kNotAHeader = "not a PROXY protocol header";
// No header of either version is shorter than "PROXY UNKNOWN\r\n".
constexpr std::size_t kShortestHeader = 15;

// ---- version 1: "PROXY TCP4 src dst sport dport\r\n" ----

constexpr std::string_view kV1Start = "PROXY ";

enum class Field { Address4, Address6, Port };

// The protocol word, and the fewest bytes that can follow it to the end of
// the line: UNKNOWN needs only the CRLF; TCP4 the shortest dotted quads
// (" 0.0.0.0 0.0.0.0 0 0\r\n"); TCP6 the shortest IPv6 texts (" :: :: 0 0\r\n").
struct Protocol {
    std::string_view word;
    std::size_t shortestRest;
    ProxyFamily family;
};
constexpr Protocol kProtocols[] = {
    {"TCP4", 22, ProxyFamily::Inet4},
    {"TCP6", 12, ProxyFamily::Inet6},
    {"UNKNOWN", 2, ProxyFamily::None},
};

// The shortest text of each kind of field.
constexpr std::size_t shortestField(Field field)
{
    return field == Field::Address4 ? 7 : field == Field::Address6 ? 2 : 1;
}

// A field's text judged on its own. viable: some continuation (perhaps none)
// makes it valid. more: the fewest characters still to add, 0 when the text
// is valid as it stands.
struct FieldCheck {
    bool viable;
    std::size_t more;
};
constexpr FieldCheck kDeadField{false, 0};

// Four decimal octets 0-255 without leading zeros, the form inet_ntop
// writes, judged exactly even while the text is still short.
FieldCheck checkIpv4(std::string_view text, unsigned char (&address)[16])
{
    std::size_t dots = 0;
    std::size_t digits = 0;
    unsigned octet = 0;
    unsigned char octets[4] = {};
    for (const char c : text) {
        if (c == '.') {
            if (digits == 0 || dots == 3) {
                return kDeadField;
            }
            ++dots;
            digits = 0;
            octet = 0;
        } else if (c >= '0' && c <= '9') {
            if (digits > 0 && octet == 0) {
                return kDeadField;
            }
            octet = octet * 10 + static_cast<unsigned>(c - '0');
            if (octet > 255) {
                return kDeadField;
            }
            ++digits;
            octets[dots] = static_cast<unsigned char>(octet);
        } else {
            return kDeadField;
        }
    }
    // Each missing octet needs a dot and a digit; an empty current one, a digit.
    const std::size_t more = (3 - dots) * 2 + (digits == 0 ? 1 : 0);
    if (more == 0) {
        std::memset(address, 0, sizeof address);
        address[10] = 0xFF;
        address[11] = 0xFF;
        std::memcpy(address + 12, octets, sizeof octets);
    }
    return {true, more};
}

// IPv6 text, as inet_pton reads it. While the field is still open only its
// characters and length can rule it out; the address itself is judged when
// the field ends.
FieldCheck checkIpv6(std::string_view text, unsigned char (&address)[16])
{
    constexpr std::size_t kLongestText = 45; // eight groups, the last two as a dotted quad
    if (text.size() > kLongestText ||
        text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
        return kDeadField;
    }
    char copy[kLongestText + 1] = {};
    std::memcpy(copy, text.data(), text.size());
    if (::inet_pton(AF_INET6, copy, address) == 1) {
        return {true, 0};
    }
    // The shortest IPv6 text is "::".
    return {true, text.empty() ? 2U : 1U};
}

FieldCheck checkPort(std::string_view text)
{
    constexpr std::size_t kLongestPort = 5;
    if (text.size() > kLongestPort || text.find_first_not_of("0123456789") != std::string_view::npos ||
        (text.size() > 1 && text.front() == '0')) {
        return kDeadField;
    }
    unsigned value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return kDeadField;
    }
    return {true, text.empty() ? 1U : 0U};
}

ProxyHeader malformed(std::string_view reason)
{
    ProxyHeader header;
    header.state = ProxyState::Malformed;
    header.reason = reason;
    return header;
}

// `seen` bytes of the line are in and at least `missing` more must follow; a
// line that would pass the protocol's length is refused now, not when its
// 107th byte arrives.
ProxyHeader needMoreOfLine(std::size_t seen, std::size_t missing)
{
    if (seen + missing > kProxyV1MaxLength) {
        return malformed("PROXY v1 line longer than 107 bytes");
    }
    ProxyHeader header;
    header.missing = missing;
    return header;
}

// The CR that ends the line is at `cr`; the LF must follow at once.
ProxyHeader endOfLine(std::string_view line, std::size_t cr, ProxyHeader complete)
{
    if (cr + 1 == line.size()) {
        return needMoreOfLine(line.size(), 1);
    }
    if (line[cr + 1] != '\n') {
        return malformed("PROXY v1 line has a CR without LF");
    }
    complete.state = ProxyState::Complete;
    complete.length = cr + 2;
    complete.version = 1;
    complete.command = ProxyCommand::Proxy;
    return complete;
}

constexpr std::string_view kBareLf = "PROXY v1 line ends in a bare LF";

// After UNKNOWN the rest of the line is ignored, as the protocol asks.
ProxyHeader parseUnknownLine(std::string_view line, std::size_t afterWord)
{
    const std::size_t end = line.find_first_of("\r\n", afterWord);
    if (end == std::string_view::npos) {
        return needMoreOfLine(line.size(), 2);
    }
    if (line[end] == '\n') {
        return malformed(kBareLf);
    }
    return endOfLine(line, end, ProxyHeader{});
}

ProxyHeader parseAddressLine(std::string_view line, std::size_t firstField, ProxyFamily family)
{
    const Field address = family == ProxyFamily::Inet4 ? Field::Address4 : Field::Address6;
    const Field fields[] = {address, address, Field::Port, Field::Port};
    constexpr std::string_view kBadField[] = {
        "PROXY v1 line has a bad source address",
        "PROXY v1 line has a bad destination address",
        "PROXY v1 line has a bad source port",
        "PROXY v1 line has a bad destination port",
    };
    constexpr std::size_t kFields = sizeof fields / sizeof fields[0];
    ProxyHeader complete;
    complete.family = family;
    std::size_t at = firstField;
    for (std::size_t i = 0; i < kFields; ++i) {
        unsigned char scratch[16] = {};
        const std::size_t end = line.find_first_of(" \r\n", at);
        const std::string_view text = line.substr(at, end - at); // to the end when npos
        unsigned char(&address)[16] = i == 0 ? complete.source : scratch;
        const FieldCheck check = fields[i] == Field::Port       ? checkPort(text)
                                 : fields[i] == Field::Address4 ? checkIpv4(text, address)
                                                                : checkIpv6(text, address);
        if (!check.viable) {
            return malformed(kBadField[i]);
        }
        if (end == std::string_view::npos) {
            // This field needs its `more`, each later one a space and its
            // shortest text, and the line its CRLF.
            std::size_t missing = check.more;
            for (std::size_t later = i + 1; later < kFields; ++later) {
                missing += 1 + shortestField(fields[later]);
            }
            return needMoreOfLine(line.size(), missing + 2);
        }
        if (line[end] == '\n') {
            return malformed(kBareLf);
        }
        if (text.empty()) {
            return malformed("PROXY v1 line has an empty field");
        }
        if (check.more != 0) {
            return malformed(kBadField[i]);
        }
        if (i == 2) {
            // Checked above: 0-65535, digits only.
            for (const char digit : text) {
                complete.sourcePort = static_cast<std::uint16_t>(complete.sourcePort * 10 + (digit - '0'));
            }
        }
        const bool last = i + 1 == kFields;
        if (!last && line[end] == '\r') {
            return malformed("PROXY v1 line has a missing field");
        }
        if (last && line[end] == ' ') {
            return malformed("PROXY v1 line has an extra field");
        }
        at = end + 1;
    }
    return endOfLine(line, at - 1, complete);
}

ProxyHeader parseVersion1(const unsigned char *bytes, std::size_t length)
{
    // Never more than a whole line is looked at: the client's bytes may follow.
    const std::string_view line(reinterpret_cast<const char *>(bytes),
                                std::min(length, kProxyV1MaxLength));
    const std::size_t start = std::min(line.size(), kV1Start.size());
    if (line.substr(0, start) != kV1Start.substr(0, start)) {
        return malformed(kNotAHeader);
    }
    const std::size_t wordEnd = line.find_first_of(" \r\n", start);
    const std::string_view word =
        line.substr(start, wordEnd == std::string_view::npos ? wordEnd : wordEnd - start);
    if (line.size() < kV1Start.size() || wordEnd == std::string_view::npos) {
        // Still inside "PROXY " or the protocol word: the shortest line that
        // can still come of it.
        std::size_t missing = kV1Start.size() - start;
        std::size_t shortest = kProxyV1MaxLength + 1;
        for (const Protocol &protocol : kProtocols) {
            if (protocol.word.substr(0, word.size()) == word) {
                shortest = std::min(shortest, protocol.word.size() - word.size() + protocol.shortestRest);
            }
        }
        if (shortest > kProxyV1MaxLength) {
            return malformed("PROXY v1 line has an unknown protocol");
        }
        missing += shortest;
        return needMoreOfLine(line.size(), missing);
    }
    if (line[wordEnd] == '\n') {
        return malformed(kBareLf);
    }
    for (const Protocol &protocol : kProtocols) {
        if (protocol.word != word) {
            continue;
        }
        if (protocol.family == ProxyFamily::None) {
            return parseUnknownLine(line, wordEnd);
        }
        if (line[wordEnd] != ' ') {
            return malformed("PROXY v1 line has a missing field");
        }
        return parseAddressLine(line, wordEnd + 1, protocol.family);
    }
    return malformed("PROXY v1 line has an unknown protocol");
}

// ---- version 2: signature, version and command, family, length, block ----

constexpr unsigned char kV2Signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r',
                                            '\n', 'Q',  'U',  'I',  'T',  '\n'};
constexpr std::size_t kTlvHeader = 3; // type, then a 2-byte big-endian length

std::size_t bigEndian16(const unsigned char *bytes)
{
    return (static_cast<std::size_t>(bytes[0]) << 8) | bytes[1];
}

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
        return malformed(kNotAHeader);
    }
    constexpr std::size_t kVersionAndCommand = 12;
    constexpr std::size_t kFamily = 13;
    constexpr std::size_t kLength = 14;
    if (length > kVersionAndCommand) {
        if ((bytes[kVersionAndCommand] >> 4) != 2) {
            return malformed("PROXY v2 header has a version other than 2");
        }
        if ((bytes[kVersionAndCommand] & 0x0F) > 1) {
            return malformed("PROXY v2 header has an unknown command");
        }
    }
    const bool proxy = length > kVersionAndCommand && (bytes[kVersionAndCommand] & 0x0F) == 1;
    const AddressBlock block = length > kFamily ? addressBlock(bytes[kFamily]) : AddressBlock{true, 0, ProxyFamily::None};
    if (proxy && !block.known) {
        return malformed("PROXY v2 header has an unknown address family");
    }
    ProxyHeader header;
    if (length < kProxyV2FixedLength) {
        header.missing = kProxyV2FixedLength - length;
        return header;
    }
    const std::size_t end = kProxyV2FixedLength + bigEndian16(bytes + kLength);
    if (proxy) {
        if (end < kProxyV2FixedLength + block.size) {
            return malformed("PROXY v2 header is too short for its addresses");
        }
        // The TLVs after the addresses must fill the block exactly; each is
        // judged as soon as its own length has arrived.
        std::size_t at = kProxyV2FixedLength + block.size;
        while (at < end) {
            if (end - at < kTlvHeader) {
                return malformed("PROXY v2 header ends inside a TLV");
            }
            if (length < at + kTlvHeader) {
                break;
            }
            const std::size_t value = bigEndian16(bytes + at + 1);
            if (value > end - at - kTlvHeader) {
                return malformed("PROXY v2 header has a TLV past its end");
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
    if (bytes[0] == kV1Start.front()) {
        return parseVersion1(bytes, length);
    }
    if (bytes[0] == kV2Signature[0]) {
        return parseVersion2(bytes, length);
    }
    return malformed(kNotAHeader);
}

} // namespace server
