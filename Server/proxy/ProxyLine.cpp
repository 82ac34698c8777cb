#include "proxy/ProxyLine.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

namespace server {
namespace {

// ---- version 1: "PROXY TCP4 src dst sport dport\r\n" ----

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


// `seen` bytes of the line are in and at least `missing` more must follow; a
// line that would pass the protocol's length is refused now, not when its
// 107th byte arrives.
ProxyHeader needMoreOfLine(std::size_t seen, std::size_t missing)
{
    if (seen + missing > kProxyV1MaxLength) {
        return malformedProxyHeader("PROXY v1 line longer than 107 bytes");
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
        return malformedProxyHeader("PROXY v1 line has a CR without LF");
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
        return malformedProxyHeader(kBareLf);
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
            return malformedProxyHeader(kBadField[i]);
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
            return malformedProxyHeader(kBareLf);
        }
        if (text.empty()) {
            return malformedProxyHeader("PROXY v1 line has an empty field");
        }
        if (check.more != 0) {
            return malformedProxyHeader(kBadField[i]);
        }
        if (i == 2) {
            // Checked above: 0-65535, digits only.
            for (const char digit : text) {
                complete.sourcePort = static_cast<std::uint16_t>(complete.sourcePort * 10 + (digit - '0'));
            }
        }
        const bool last = i + 1 == kFields;
        if (!last && line[end] == '\r') {
            return malformedProxyHeader("PROXY v1 line has a missing field");
        }
        if (last && line[end] == ' ') {
            return malformedProxyHeader("PROXY v1 line has an extra field");
        }
        at = end + 1;
    }
    return endOfLine(line, at - 1, complete);
}

} // namespace

ProxyHeader parseProxyLine(const unsigned char *bytes, std::size_t length)
{
    // Never more than a whole line is looked at: the client's bytes may follow.
    const std::string_view line(reinterpret_cast<const char *>(bytes),
                                std::min(length, kProxyV1MaxLength));
    const std::size_t start = std::min(line.size(), kProxyLineStart.size());
    if (line.substr(0, start) != kProxyLineStart.substr(0, start)) {
        return malformedProxyHeader(kNotAProxyHeader);
    }
    const std::size_t wordEnd = line.find_first_of(" \r\n", start);
    const std::string_view word =
        line.substr(start, wordEnd == std::string_view::npos ? wordEnd : wordEnd - start);
    if (line.size() < kProxyLineStart.size() || wordEnd == std::string_view::npos) {
        // Still inside "PROXY " or the protocol word: the shortest line that
        // can still come of it.
        std::size_t missing = kProxyLineStart.size() - start;
        std::size_t shortest = kProxyV1MaxLength + 1;
        for (const Protocol &protocol : kProtocols) {
            if (protocol.word.substr(0, word.size()) == word) {
                shortest = std::min(shortest, protocol.word.size() - word.size() + protocol.shortestRest);
            }
        }
        if (shortest > kProxyV1MaxLength) {
            return malformedProxyHeader("PROXY v1 line has an unknown protocol");
        }
        missing += shortest;
        return needMoreOfLine(line.size(), missing);
    }
    if (line[wordEnd] == '\n') {
        return malformedProxyHeader(kBareLf);
    }
    for (const Protocol &protocol : kProtocols) {
        if (protocol.word != word) {
            continue;
        }
        if (protocol.family == ProxyFamily::None) {
            return parseUnknownLine(line, wordEnd);
        }
        if (line[wordEnd] != ' ') {
            return malformedProxyHeader("PROXY v1 line has a missing field");
        }
        return parseAddressLine(line, wordEnd + 1, protocol.family);
    }
    return malformedProxyHeader("PROXY v1 line has an unknown protocol");
}

} // namespace server
