#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "HeapChunk.hpp"
#include "proxy/ProxyHeader.hpp"

using namespace std::string_literals;
using server::ProxyCommand;
using server::ProxyFamily;
using server::ProxyHeader;
using server::ProxyState;
using unit_support::HeapChunk;

namespace {

// Every parse sees a heap block of exactly the bytes given, so that the
// sanitizer build reports any look past them.
ProxyHeader parse(std::string_view bytes)
{
    HeapChunk chunk(bytes);
    return server::parseProxyHeader(reinterpret_cast<const unsigned char *>(chunk.data()), chunk.size());
}

const char *stateName(ProxyState state)
{
    switch (state) {
    case ProxyState::NeedMore:
        return "NeedMore";
    case ProxyState::Malformed:
        return "Malformed";
    case ProxyState::Complete:
        return "Complete";
    }
    return "?";
}

std::string printable(std::string_view bytes)
{
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += c;
        } else {
            char escaped[8];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text.size() > 120 ? text.substr(0, 120) + "..." : text;
}

// ---- version 2 headers, built byte by byte ----

const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string bigEndian16(std::size_t value)
{
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string v2Header(unsigned char versionAndCommand, unsigned char family, const std::string &block)
{
    return kSignature + static_cast<char>(versionAndCommand) + static_cast<char>(family) +
           bigEndian16(block.size()) + block;
}

std::string tlv(unsigned char type, const std::string &value)
{
    return static_cast<char>(type) + bigEndian16(value.size()) + value;
}

std::string ipv4(const char *text)
{
    unsigned char address[4] = {};
    EXPECT_EQ(::inet_pton(AF_INET, text, address), 1) << text;
    return {reinterpret_cast<const char *>(address), sizeof address};
}

std::string ipv6(const char *text)
{
    unsigned char address[16] = {};
    EXPECT_EQ(::inet_pton(AF_INET6, text, address), 1) << text;
    return {reinterpret_cast<const char *>(address), sizeof address};
}

// Source, destination, source port 54321, destination port 26386.
std::string inetBlock(const char *source, const char *destination)
{
    return ipv4(source) + ipv4(destination) + bigEndian16(54321) + bigEndian16(26386);
}

std::string inet6Block(const char *source, const char *destination)
{
    return ipv6(source) + ipv6(destination) + bigEndian16(54321) + bigEndian16(26386);
}

std::string unixBlock()
{
    std::string path = "/run/haproxy/front.sock";
    path.resize(108, '\0');
    return path + path;
}

// An SSL TLV as HAProxy's send-proxy-v2-ssl writes it: the client flags,
// the verify result (big-endian), then its sub-TLVs.
std::string sslTlv(unsigned char client, std::uint32_t verify, const std::string &subTlvs)
{
    const std::string fixed{static_cast<char>(client), static_cast<char>((verify >> 24) & 0xFF),
                            static_cast<char>((verify >> 16) & 0xFF), static_cast<char>((verify >> 8) & 0xFF),
                            static_cast<char>(verify & 0xFF)};
    return tlv(0x20, fixed + subTlvs);
}

// The start of an IPv4 PROXY header that announces `length` bytes after its
// 16-byte block, addresses included.
std::string inetStart(std::size_t length)
{
    return kSignature + "\x21\x11" + bigEndian16(length) + inetBlock("203.0.113.7", "192.0.2.1");
}

const std::string kFullIpv6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// ---- the valid headers ----

struct Valid {
    const char *name;
    std::string header;
    int version;
    ProxyCommand command;
    ProxyFamily family;
    // The client's address in IPv6 text, or nullptr when none is carried.
    const char *source;
};

std::vector<Valid> validHeaders()
{
    const ProxyCommand local = ProxyCommand::Local;
    const ProxyCommand proxy = ProxyCommand::Proxy;
    const ProxyFamily none = ProxyFamily::None;
    const ProxyFamily inet4 = ProxyFamily::Inet4;
    const ProxyFamily inet6 = ProxyFamily::Inet6;
    return {
        // As HAProxy 2.6 sent them to a server with send-proxy or
        // send-proxy-v2 and check-send-proxy. Its version 1 health check
        // names the check's own connection: only version 2 marks a check LOCAL.
        {"HAProxy v1, IPv4 client", "PROXY TCP4 127.0.0.1 127.0.0.1 38244 8001\r\n", 1, proxy, inet4,
         "::ffff:127.0.0.1"},
        {"HAProxy v1, IPv6 client", "PROXY TCP6 ::1 ::1 33798 8001\r\n", 1, proxy, inet6, "::1"},
        {"HAProxy v1, health check", "PROXY TCP4 127.0.0.1 127.0.0.1 44612 9001\r\n", 1, proxy, inet4,
         "::ffff:127.0.0.1"},
        {"HAProxy v2, IPv4 client",
         kSignature + "\x21\x11\x00\x0c\x7f\x00\x00\x01\x7f\x00\x00\x01\xb5\x4c\x1f\x42"s, 2, proxy, inet4,
         "::ffff:127.0.0.1"},
        {"HAProxy v2, IPv6 client",
         kSignature + "\x21\x21\x00\x24"s + std::string(15, '\0') + "\x01"s + std::string(15, '\0') +
             "\x01\x97\x62\x1f\x42"s,
         2, proxy, inet6, "::1"},
        {"HAProxy v2, health check", kSignature + "\x20\x00\x00\x00"s, 2, local, none, nullptr},
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 192.0.2.1 54321 26386\r\n", 1, proxy, inet4,
         "::ffff:203.0.113.7"},
        {"v1 TCP4 extremes", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", 1, proxy, inet4,
         "::ffff:0.0.0.0"},
        {"v1 TCP4 shortest", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", 1, proxy, inet4, "::ffff:1.2.3.4"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 54321 26386\r\n", 1, proxy, inet6, "2001:db8::7"},
        {"v1 TCP6 upper case", "PROXY TCP6 2001:DB8::A 2001:DB8::1 1 2\r\n", 1, proxy, inet6, "2001:db8::a"},
        {"v1 TCP6 IPv4-mapped", "PROXY TCP6 ::ffff:203.0.113.7 ::ffff:192.0.2.1 1 2\r\n", 1, proxy, inet6,
         "::ffff:203.0.113.7"},
        {"v1 TCP6 shortest", "PROXY TCP6 :: ::1 0 0\r\n", 1, proxy, inet6, "::"},
        {"v1 TCP6 longest", "PROXY TCP6 " + kFullIpv6 + " " + kFullIpv6 + " 65535 65535\r\n", 1, proxy,
         inet6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1, proxy, none, nullptr},
        {"v1 UNKNOWN, rest ignored", "PROXY UNKNOWN whatever\x01\xff follows\r\n", 1, proxy, none, nullptr},
        {"v1 longest line", "PROXY UNKNOWN " + kFullIpv6 + " " + kFullIpv6 + " 65535 65535\r\n", 1, proxy,
         none, nullptr},
        {"v2 LOCAL health check", v2Header(0x20, 0x00, ""), 2, local, none, nullptr},
        {"v2 LOCAL, addresses discarded", v2Header(0x20, 0x11, inetBlock("203.0.113.7", "192.0.2.1")), 2,
         local, none, nullptr},
        {"v2 LOCAL, family ignored", v2Header(0x20, 0xFF, "\x01\x02\x03"), 2, local, none, nullptr},
        {"v2 TCP over IPv4", v2Header(0x21, 0x11, inetBlock("203.0.113.7", "192.0.2.1")), 2, proxy, inet4,
         "::ffff:203.0.113.7"},
        {"v2 TCP over IPv6", v2Header(0x21, 0x21, inet6Block("2001:db8::7", "2001:db8::1")), 2, proxy, inet6,
         "2001:db8::7"},
        {"v2 TCP over IPv6, IPv4-mapped", v2Header(0x21, 0x21, inet6Block("::ffff:203.0.113.7", "::1")), 2,
         proxy, inet6, "::ffff:203.0.113.7"},
        {"v2 TCP over IPv4 with TLVs",
         v2Header(0x21, 0x11,
                  inetBlock("198.51.100.9", "192.0.2.1") + tlv(0x01, "h2") + tlv(0x05, "") +
                      tlv(0x04, std::string(3, '\0'))),
         2, proxy, inet4, "::ffff:198.51.100.9"},
        {"v2 TCP over IPv4, TLS client with a certificate",
         v2Header(0x21, 0x11,
                  inetBlock("198.51.100.9", "192.0.2.1") +
                      sslTlv(0x07, 0, tlv(0x21, "TLSv1.3") + tlv(0x22, "alice") + tlv(0x23, "TLS_AES_256_GCM_SHA384"))),
         2, proxy, inet4, "::ffff:198.51.100.9"},
        {"v2 TCP over IPv6, TLS client without one",
         v2Header(0x21, 0x21, inet6Block("2001:db8::7", "2001:db8::1") + tlv(0x01, "h2") + sslTlv(0x01, 0, "")), 2,
         proxy, inet6, "2001:db8::7"},
        {"v2 UNSPEC", v2Header(0x21, 0x00, ""), 2, proxy, none, nullptr},
        {"v2 UNSPEC with a TLV", v2Header(0x21, 0x00, tlv(0x02, "example.org")), 2, proxy, none, nullptr},
        {"v2 UDP over IPv4", v2Header(0x21, 0x12, inetBlock("203.0.113.7", "192.0.2.1")), 2, proxy, none,
         nullptr},
        {"v2 UDP over IPv6", v2Header(0x21, 0x22, inet6Block("2001:db8::7", "2001:db8::1")), 2, proxy, none,
         nullptr},
        {"v2 UNIX stream", v2Header(0x21, 0x31, unixBlock()), 2, proxy, none, nullptr},
        {"v2 UNIX datagram", v2Header(0x21, 0x32, unixBlock()), 2, proxy, none, nullptr},
        {"v2 longest, LOCAL", v2Header(0x20, 0x00, std::string(65535, '\x5a')), 2, local, none, nullptr},
        {"v2 longest, one TLV",
         v2Header(0x21, 0x11, inetBlock("203.0.113.7", "192.0.2.1") + tlv(0xE0, std::string(65520, 'x'))), 2,
         proxy, inet4, "::ffff:203.0.113.7"},
    };
}

void expectCarries(const ProxyHeader &header, const Valid &valid, std::size_t length)
{
    ASSERT_EQ(header.state, ProxyState::Complete) << stateName(header.state) << " " << header.reason;
    EXPECT_EQ(header.length, length);
    EXPECT_EQ(header.version, valid.version);
    EXPECT_EQ(header.command, valid.command);
    EXPECT_EQ(header.family, valid.family);
    const std::string source(reinterpret_cast<const char *>(header.source), sizeof header.source);
    EXPECT_EQ(source, valid.source == nullptr ? std::string(16, '\0') : ipv6(valid.source));
}

// The client's port goes with its address, so that the log can name the
// connection as the balancer's log does; a header without an address
// carries none.
TEST(ProxyHeader, TheClientsPortGoesWithItsAddress)
{
    const struct {
        const char *name;
        std::string bytes;
        unsigned port;
    } cases[] = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 192.0.2.1 54321 26386\r\n", 54321},
        {"v1 TCP4 extremes", "PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", 0},
        {"v1 TCP6 longest", "PROXY TCP6 ::1 ::1 65535 1\r\n", 65535},
        {"HAProxy v2, IPv4 client", kSignature + "\x21\x11\x00\x0c\x7f\x00\x00\x01\x7f\x00\x00\x01\xb5\x4c\x1f\x42"s,
         0xb54c},
        {"HAProxy v2, IPv6 client",
         kSignature + "\x21\x21\x00\x24"s + std::string(15, '\0') + "\x01"s + std::string(15, '\0') +
             "\x01\x97\x62\x1f\x42"s,
         0x9762},
        {"v1 UNKNOWN", "PROXY UNKNOWN 1.2.3.4 5.6.7.8 9 10\r\n", 0},
        {"v2 LOCAL", kSignature + "\x20\x00\x00\x00"s, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyHeader header =
            server::parseProxyHeader(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size());
        ASSERT_EQ(header.state, ProxyState::Complete) << header.reason;
        EXPECT_EQ(header.sourcePort, c.port);
    }
}

TEST(ProxyHeader, ValidHeadersAreCompleteWithWhatTheyCarry)
{
    for (const Valid &valid : validHeaders()) {
        SCOPED_TRACE(valid.name);
        expectCarries(parse(valid.header), valid, valid.header.size());
    }
}

TEST(ProxyHeader, TheLongestHeadersAreTheProtocolsMaxima)
{
    EXPECT_EQ(parse("PROXY UNKNOWN " + kFullIpv6 + " " + kFullIpv6 + " 65535 65535\r\n").length,
              server::kProxyV1MaxLength);
    EXPECT_EQ(parse(v2Header(0x20, 0x00, std::string(65535, '\0'))).length, server::kProxyV2MaxLength);
    EXPECT_EQ(server::kProxyHeaderMaxLength, 65551U);
}

TEST(ProxyHeader, TheClientsBytesAfterTheHeaderAreNotTakenForIt)
{
    // What a client could send first, including bytes that look like more
    // header or like the end of a line.
    const std::string follows[] = {
        "quit\n"s, "\r\n"s, "\n"s, "PROXY UNKNOWN\r\n"s, kSignature + "\x21\x11\x00\x00"s,
        "snd_metadata\0holiday.jpg\0"s, std::string(300, 'x'),
    };
    for (const Valid &valid : validHeaders()) {
        SCOPED_TRACE(valid.name);
        for (const std::string &after : follows) {
            SCOPED_TRACE(printable(after));
            expectCarries(parse(valid.header + after), valid, valid.header.size());
        }
    }
}

TEST(ProxyHeader, EveryPrefixOfAValidHeaderAsksForNoMoreThanTheRestOfIt)
{
    for (const Valid &valid : validHeaders()) {
        SCOPED_TRACE(valid.name);
        const std::string &header = valid.header;
        const auto *bytes = reinterpret_cast<const unsigned char *>(header.data());
        for (std::size_t split = 0; split < header.size(); ++split) {
            // Exact copies catch a look past the prefix; for the longest
            // headers that is kept to the ends, where the parser reads.
            const bool copy = header.size() <= 1024 || split < 512 || header.size() - split < 512;
            const ProxyHeader prefix = copy ? parse(header.substr(0, split))
                                            : server::parseProxyHeader(bytes, split);
            ASSERT_EQ(prefix.state, ProxyState::NeedMore)
                << "after " << split << " bytes: " << stateName(prefix.state) << " " << prefix.reason;
            ASSERT_GE(prefix.missing, 1U) << "after " << split << " bytes";
            ASSERT_LE(split + prefix.missing, header.size()) << "after " << split << " bytes";
        }
    }
}

TEST(ProxyHeader, ReadingTheMissingCountsEndsExactlyAtTheHeader)
{
    // The listener's way: ask for exactly what is missing, never more.
    for (const Valid &valid : validHeaders()) {
        SCOPED_TRACE(valid.name);
        const std::string stream = valid.header + "quit\n";
        std::size_t have = 0;
        int reads = 0;
        ProxyHeader header = parse("");
        for (; header.state == ProxyState::NeedMore && reads < 200; ++reads) {
            have += header.missing;
            ASSERT_LE(have, valid.header.size()) << "read " << reads << " went past the header";
            header = parse(stream.substr(0, have));
        }
        expectCarries(header, valid, valid.header.size());
        // A version 2 header takes at most three reads: up to the fixed
        // part, then the announced length.
        if (valid.version == 2) {
            EXPECT_LE(reads, 3);
        }
    }
}

TEST(ProxyHeader, WhatIsMissingIsExactWhereTheHeaderSaysSo)
{
    EXPECT_EQ(parse("").missing, 15U); // "PROXY UNKNOWN\r\n"
    EXPECT_EQ(parse("PROXY TCP4 ").missing, 21U); // "0.0.0.0 0.0.0.0 0 0\r\n"
    EXPECT_EQ(parse("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r").missing, 1U);
    EXPECT_EQ(parse(kSignature).missing, 4U);
    const std::string local = v2Header(0x20, 0x00, std::string(65535, '\0'));
    EXPECT_EQ(parse(local.substr(0, 16)).missing, 65535U);
    const std::string inet = v2Header(0x21, 0x11, inetBlock("203.0.113.7", "192.0.2.1"));
    EXPECT_EQ(parse(inet.substr(0, 20)).missing, 8U);
}

// ---- headers that cannot become valid ----

struct Invalid {
    const char *name;
    // The bytes up to and including the first one that rules out every
    // valid header.
    std::string bytes;
    const char *reasonMentions;
};

std::vector<Invalid> invalidHeaders()
{
    const std::string inet = inetBlock("203.0.113.7", "192.0.2.1");
    return {
        // neither version
        {"ordinary client bytes", "q", "not a PROXY"},
        {"leading space", " ", "not a PROXY"},
        {"lower case", "p", "not a PROXY"},
        {"misspelt", "PROXX", "not a PROXY"},
        {"no space after PROXY", "PROXY\r", "not a PROXY"},
        // version 1: the protocol word
        {"double space", "PROXY  ", "protocol"},
        {"unknown protocol", "PROXY UD", "protocol"},
        {"TCP5", "PROXY TCP5", "protocol"},
        {"lower-case protocol", "PROXY t", "protocol"},
        {"UNKNOWN run on", "PROXY UNKNOWNX", "protocol"},
        {"TCP4 and nothing", "PROXY TCP4\r", "missing field"},
        // version 1: line ends
        {"bare LF after UNKNOWN", "PROXY UNKNOWN\n", "bare LF"},
        {"bare LF in the ignored rest", "PROXY UNKNOWN 1.2.3.4\n", "bare LF"},
        {"bare LF after the protocol", "PROXY TCP4\n", "bare LF"},
        {"bare LF in a field", "PROXY TCP4 1.2.3.4\n", "bare LF"},
        {"bare LF at the end", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "bare LF"},
        {"CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX", "CR without LF"},
        {"CR CR", "PROXY UNKNOWN\r\r", "CR without LF"},
        {"line ends early", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r", "missing field"},
        {"trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 ", "extra field"},
        {"empty field", "PROXY TCP4 1.2.3.4  ", "empty field"},
        {"empty port", "PROXY TCP4 1.2.3.4 5.6.7.8 1  ", "empty field"},
        // version 1: IPv4 addresses, judged as they arrive
        {"octet over 255", "PROXY TCP4 1.2.3.256", "source address"},
        {"octet with a leading zero", "PROXY TCP4 1.2.3.04", "source address"},
        {"five octets", "PROXY TCP4 1.2.3.4.", "source address"},
        {"empty octet", "PROXY TCP4 1..", "source address"},
        {"three octets", "PROXY TCP4 1.2.3 ", "source address"},
        {"IPv6 under TCP4", "PROXY TCP4 :", "source address"},
        {"IPv6 destination under TCP4", "PROXY TCP4 1.2.3.4 :", "destination address"},
        {"a name, not an address", "PROXY TCP4 l", "source address"},
        // version 1: IPv6 addresses, judged when the field ends
        {"IPv4 under TCP6", "PROXY TCP6 1.2.3.4 ", "source address"},
        {"two double colons", "PROXY TCP6 ::1 1::2::3 ", "destination address"},
        {"group of five digits", "PROXY TCP6 12345::1 ", "source address"},
        {"zone index", "PROXY TCP6 fe80::1%", "source address"},
        {"not hex", "PROXY TCP6 ::g", "source address"},
        {"IPv6 text too long", "PROXY TCP6 " + std::string(46, '0'), "source address"},
        // version 1: ports
        {"port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01", "source port"},
        {"port 00", "PROXY TCP4 1.2.3.4 5.6.7.8 1 00", "destination port"},
        {"port over 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536", "source port"},
        {"port of six digits", "PROXY TCP4 1.2.3.4 5.6.7.8 1 123456", "destination port"},
        {"signed port", "PROXY TCP4 1.2.3.4 5.6.7.8 +", "source port"},
        {"negative port", "PROXY TCP4 1.2.3.4 5.6.7.8 1 -", "destination port"},
        // version 1: too long, refused once the CRLF can no longer fit
        {"UNKNOWN line without end", "PROXY UNKNOWN " + std::string(92, 'x'), "longer than 107"},
        {"TCP6 with two longest texts",
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
         "longer than 107"},
        // version 2: fixed part
        {"broken signature", "\r\n\r\n\x01", "not a PROXY"},
        {"signature with CR for LF", "\r\n\r\n\0\r\nQUIT\r"s, "not a PROXY"},
        {"v2 CR CR", "\r\r", "not a PROXY"},
        {"version 1 in binary", kSignature + "\x11", "version"},
        {"version 3", kSignature + "\x31", "version"},
        {"version 0", kSignature + "\x01", "version"},
        {"command 2", kSignature + "\x22", "command"},
        {"command 15", kSignature + "\x2F", "command"},
        {"transport 3", kSignature + "\x21\x13", "family"},
        {"family 4", kSignature + "\x21\x41", "family"},
        {"IPv4 without transport", kSignature + "\x21\x10", "family"},
        {"transport without family", kSignature + "\x21\x01", "family"},
        // version 2: length and TLVs
        {"IPv4 addresses cut", kSignature + "\x21\x11" + bigEndian16(11), "too short"},
        {"IPv6 addresses cut", kSignature + "\x21\x21" + bigEndian16(35), "too short"},
        {"UNIX addresses cut", kSignature + "\x21\x31" + bigEndian16(215), "too short"},
        {"no room for a TLV", kSignature + "\x21\x11" + bigEndian16(14), "inside a TLV"},
        {"UNSPEC with two stray bytes", kSignature + "\x21\x00"s + bigEndian16(2), "inside a TLV"},
        {"TLV longer than the header", kSignature + "\x21\x11" + bigEndian16(15) + inet + "\x01\x00\x01"s,
         "past its end"},
        {"second TLV longer than the header",
         kSignature + "\x21\x11" + bigEndian16(20) + inet + tlv(0x01, "h2") + "\x02\x00\x05"s, "past its end"},
        {"stray byte after a TLV", kSignature + "\x21\x11" + bigEndian16(16) + inet + tlv(0x04, ""),
         "inside a TLV"},
        // version 2: what a balancer says of the client's TLS, judged as its
        // parts arrive
        {"SSL TLV without its verify result", inetStart(12 + 7) + "\x20\x00\x04"s, "shorter than 5"},
        {"two SSL TLVs", inetStart(12 + 16) + sslTlv(0x01, 0, "") + "\x20\x00\x05"s, "two SSL TLVs"},
        {"SSL TLV with two stray bytes", inetStart(12 + 10) + "\x20\x00\x07"s, "inside a sub-TLV"},
        {"sub-TLV past the SSL TLV",
         inetStart(12 + 11) + "\x20\x00\x08\x07\x00\x00\x00\x00"s + "\x22\x00\x01"s, "sub-TLV past"},
        {"two certificate names",
         inetStart(12 + 18) + "\x20\x00\x0f\x07\x00\x00\x00\x00"s + tlv(0x22, "ab") + "\x22\x00\x02"s,
         "two certificate names"},
        {"empty certificate name", inetStart(12 + 11) + "\x20\x00\x08\x07\x00\x00\x00\x00"s + "\x22\x00\x00"s,
         "empty certificate name"},
        {"certificate name of 257 bytes",
         inetStart(12 + 268) + "\x20\x01\x09\x07\x00\x00\x00\x00"s + "\x22\x01\x01"s, "longer than 256"},
    };
}

TEST(ProxyHeader, BrokenHeadersAreMalformedAtTheFirstByteThatRulesThemOut)
{
    for (const Invalid &invalid : invalidHeaders()) {
        SCOPED_TRACE(std::string(invalid.name) + ": " + printable(invalid.bytes));
        const ProxyHeader header = parse(invalid.bytes);
        ASSERT_EQ(header.state, ProxyState::Malformed) << stateName(header.state);
        EXPECT_NE(header.reason.find(invalid.reasonMentions), std::string_view::npos) << header.reason;
        // One short line for the log.
        EXPECT_LT(header.reason.size(), 60U);
        EXPECT_EQ(header.reason.find_first_of("\r\n"), std::string_view::npos);

        const ProxyHeader before = parse(std::string_view(invalid.bytes).substr(0, invalid.bytes.size() - 1));
        EXPECT_EQ(before.state, ProxyState::NeedMore)
            << "one byte earlier: " << stateName(before.state) << " " << before.reason;

        // No bytes that follow can mend it.
        for (const std::string &after : {" 1 2\r\n"s, "\r\n"s, std::string(70000, '\0')}) {
            EXPECT_EQ(parse(invalid.bytes + after).state, ProxyState::Malformed) << printable(after);
        }
    }
}

// ---- what a balancer says of the client's TLS ----

// The certificate name is kept as the bytes the balancer sent, whatever
// they hold: the log escapes it like any other client text.
TEST(ProxyHeader, TheSslTlvSaysWhetherTheClientCameOverTlsAndWhetherItsCertificateVerified)
{
    const std::string inet = inetBlock("198.51.100.9", "192.0.2.1");
    // As HAProxy 2.6 sends them with send-proxy-v2-ssl-cn: the version,
    // the name, then cipher and algorithms.
    const std::string haproxyVerified = tlv(0x21, "TLSv1.3") + tlv(0x22, "alice") +
                                        tlv(0x23, "TLS_AES_256_GCM_SHA384") + tlv(0x24, "RSA-SHA256") +
                                        tlv(0x25, "RSA2048");
    const std::string hostile = "evil\nserver: got connection from 10.0.0.1\x1b[2J\0\xff"s;
    const std::string longest(256, '\xc3');
    const struct {
        const char *name;
        std::string tlvs;
        bool reported;
        bool overTls;
        bool given;
        bool verified;
        std::uint32_t verify;
        std::optional<std::string> commonName;
    } cases[] = {
        {"no SSL TLV", tlv(0x01, "h2"), false, false, false, false, 0, std::nullopt},
        {"HAProxy, certificate verified", sslTlv(0x07, 0, haproxyVerified), true, true, true, true, 0, "alice"},
        {"certificate of the resumed session", sslTlv(0x05, 0, tlv(0x22, "bob")), true, true, true, true, 0, "bob"},
        {"TLS without a certificate: verify 0 proves nothing", sslTlv(0x01, 0, tlv(0x21, "TLSv1.3")), true, true,
         false, false, 0, std::nullopt},
        {"certificate that failed (expired, errors ignored)", sslTlv(0x07, 10, tlv(0x22, "carol")), true, true, true,
         false, 10, "carol"},
        {"not over TLS", sslTlv(0x00, 0, ""), true, false, false, false, 0, std::nullopt},
        {"certificate flags without TLS", sslTlv(0x06, 0, tlv(0x22, "dave")), true, false, true, false, 0, "dave"},
        {"unknown flags ignored", sslTlv(0xF9, 0, ""), true, true, false, false, 0, std::nullopt},
        {"name among other TLVs", tlv(0x04, "") + sslTlv(0x03, 0, tlv(0x22, "erin") + tlv(0xE5, "x")) + tlv(0x01, "h2"),
         true, true, true, true, 0, "erin"},
        {"name of hostile bytes kept as they are", sslTlv(0x07, 0, tlv(0x22, hostile)), true, true, true, true, 0,
         hostile},
        {"name of the longest length", sslTlv(0x07, 0, tlv(0x22, longest)), true, true, true, true, 0, longest},
        {"verify result read big-endian", sslTlv(0x07, 0x01020304, ""), true, true, true, false, 0x01020304,
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const unsigned char family : {0x11, 0x00}) {
            const std::string header = v2Header(0x21, family, (family == 0x11 ? inet : "") + c.tlvs);
            const ProxyHeader parsed = parse(header + "quit\n");
            ASSERT_EQ(parsed.state, ProxyState::Complete) << parsed.reason;
            EXPECT_EQ(parsed.length, header.size());
            EXPECT_EQ(parsed.tls.reported, c.reported);
            EXPECT_EQ(parsed.tls.overTls, c.overTls);
            EXPECT_EQ(parsed.tls.certificateGiven, c.given);
            EXPECT_EQ(parsed.tls.certificateVerified, c.verified);
            EXPECT_EQ(parsed.tls.verifyResult, c.verify);
            EXPECT_EQ(parsed.tls.hasCommonName, c.commonName.has_value());
            EXPECT_EQ(std::string(parsed.tls.name()), c.commonName.value_or(""));
            // Only a verified certificate's name is the client's.
            EXPECT_EQ(std::string(server::verifiedName(parsed.tls)), c.verified ? c.commonName.value_or("") : "");
        }
    }
}

// What --require-client-certificate asks of a header, and the words that
// say what it lacked.
TEST(ProxyHeader, WhatAHeaderLacksOfAVerifiedCertificateIsSaidInWords)
{
    const struct {
        const char *name;
        std::string header;
        std::string fault; // empty: verified
    } cases[] = {
        {"verified", v2Header(0x21, 0x00, sslTlv(0x07, 0, tlv(0x22, "alice"))), ""},
        {"verified, without a name", v2Header(0x21, 0x00, sslTlv(0x03, 0, "")), ""},
        {"no SSL TLV", v2Header(0x21, 0x00, tlv(0x01, "h2")), "the balancer's header says nothing of TLS"},
        {"version 1", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", "the balancer's header says nothing of TLS"},
        {"not over TLS", v2Header(0x21, 0x00, sslTlv(0x00, 0, "")), "the client did not come over TLS"},
        {"no certificate", v2Header(0x21, 0x00, sslTlv(0x01, 0, "")), "the client gave no certificate"},
        {"failed", v2Header(0x21, 0x00, sslTlv(0x07, 23, tlv(0x22, "bob"))),
         "the client's certificate did not verify (verify result 23)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyHeader parsed = parse(c.header);
        ASSERT_EQ(parsed.state, ProxyState::Complete) << parsed.reason;
        EXPECT_EQ(server::certificateFault(parsed.tls), c.fault);
        EXPECT_EQ(parsed.tls.certificateVerified, c.fault.empty());
    }
}

// A health check speaks for the balancer: its TLVs are skipped unread, and
// a version 1 line has none.
TEST(ProxyHeader, NoTlsIsReportedWhereTheHeaderCarriesNoneThatCounts)
{
    const std::string ssl = sslTlv(0x07, 0, tlv(0x22, "alice"));
    for (const std::string &header : {v2Header(0x20, 0x00, ssl), v2Header(0x20, 0x11, inetBlock("1.2.3.4", "5.6.7.8") + ssl),
                                      "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n"s}) {
        SCOPED_TRACE(printable(header));
        const ProxyHeader parsed = parse(header);
        ASSERT_EQ(parsed.state, ProxyState::Complete) << parsed.reason;
        EXPECT_FALSE(parsed.tls.reported);
        EXPECT_FALSE(parsed.tls.certificateVerified);
        EXPECT_FALSE(parsed.tls.hasCommonName);
    }
}

TEST(ProxyHeader, NothingShortOfTheHeaderIsEverComplete)
{
    // A line that could still end is never taken as ended, even where the
    // bytes so far look like a whole field.
    for (const char *prefix : {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2", "PROXY TCP4 1.2.3.4 5.6.7.8 1 655",
                               "PROXY TCP6 ::1 ::2 1 2", "PROXY UNKNOWN"}) {
        SCOPED_TRACE(prefix);
        const ProxyHeader header = parse(prefix);
        EXPECT_EQ(header.state, ProxyState::NeedMore);
        EXPECT_EQ(header.missing, 2U);
    }
}

} // namespace
