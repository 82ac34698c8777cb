// A PROXY header read in pieces: the operator's cap on version 2, one buffer
// taken once, and a parser not run again for every byte that trickles in.
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "proxy/ProxyReader.hpp"

using namespace std::string_literals;
using server::ProxyHeader;
using server::ProxyHeaderReader;
using server::ProxyState;

namespace {

std::string bigEndian16(std::size_t value)
{
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

// A version 2 PROXY header for TCP over IPv4 from 192.0.2.9, its addresses
// followed by empty TLVs, `length` bytes after the 16-byte block (12 for
// the addresses and a multiple of 3 for the TLVs).
std::string v2Header(std::size_t length)
{
    std::string addresses = "\xC0\x00\x02\x09\xC6\x33\x64\x01"s + bigEndian16(40000) + bigEndian16(26386);
    std::string tlvs;
    while (addresses.size() + tlvs.size() + 3 <= length) {
        tlvs += "\xE0\x00\x00"s;
    }
    return "\r\n\r\n\0\r\nQUIT\n\x21\x11"s + bigEndian16(addresses.size() + tlvs.size()) + addresses + tlvs;
}

// Feeds the header the way the listener reads it, at most `piece` bytes a
// read and never more than the reader asks for; the verdict at the end.
ProxyHeader feed(ProxyHeaderReader &reader, std::string_view bytes, std::size_t piece)
{
    std::size_t at = 0;
    for (;;) {
        const ProxyHeader header = server::judgeProxyHeader(reader);
        if (header.state != ProxyState::NeedMore) {
            return header;
        }
        const std::size_t wanted = server::proxyBytesWanted(reader);
        EXPECT_GT(wanted, 0U);
        const std::size_t n = std::min({wanted, piece, bytes.size() - at});
        if (n == 0) {
            return header;
        }
        reader.bytes.insert(reader.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
}

TEST(ProxyHeaderReader, AHeaderAtTheCapTricklingInByteByByteIsParsedAFewTimesNotOncePerByte)
{
    const std::string header = v2Header(4095);
    ASSERT_EQ(header.size(), 16U + 4095U);
    ProxyHeaderReader reader = server::startProxyHeader(4096);
    const std::size_t room = reader.bytes.capacity();
    const ProxyHeader verdict = feed(reader, header + "client bytes", 1);
    ASSERT_EQ(verdict.state, ProxyState::Complete) << verdict.reason;
    EXPECT_EQ(verdict.length, header.size());
    EXPECT_EQ(reader.bytes.size(), header.size()) << "read past the header";
    // One parse for each byte of the 16-byte block at most, and one or two
    // for all the rest; a parse per byte would be some 4000 more.
    EXPECT_LE(reader.parses, 20U);
    // The one buffer taken at the start held it all.
    EXPECT_EQ(reader.bytes.capacity(), room);
    EXPECT_LE(room, 16U + 4096U);
}

TEST(ProxyHeaderReader, AVersion2HeaderLongerThanTheCapIsDroppedOnceItsBlockIsIn)
{
    const struct {
        const char *label;
        std::size_t cap;
        std::size_t length;
        bool complete;
    } cases[] = {
        {"at the default cap", server::kDefaultProxyHeaderMax, 4095, true},
        {"past the default cap", server::kDefaultProxyHeaderMax, 4098, false},
        {"the protocol's largest, default cap", server::kDefaultProxyHeaderMax, 65535, false},
        {"a small cap", 100, 99, true},
        {"past a small cap", 100, 102, false},
        {"no cap: the protocol's largest", 0, 65535, true},
        {"a cap beyond the protocol's", 1000000, 65535, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string header = v2Header(c.length);
        ProxyHeaderReader reader = server::startProxyHeader(c.cap);
        // Only the block is sent: a header over the cap is judged on it alone.
        const ProxyHeader early = feed(reader, header.substr(0, 16), 16);
        if (c.complete) {
            EXPECT_EQ(early.state, ProxyState::NeedMore);
            const ProxyHeader whole = feed(reader, header.substr(16), 65536);
            EXPECT_EQ(whole.state, ProxyState::Complete) << whole.reason;
        } else {
            EXPECT_EQ(early.state, ProxyState::Malformed);
            EXPECT_EQ(early.reason, "PROXY v2 header longer than --proxy-header-max");
        }
    }
}

TEST(ProxyHeaderReader, BytesThatAreNoHeaderAreDroppedAtTheirFirstRead)
{
    // A few bytes that start neither version: judged at once, not after the
    // 15 that the shortest header would need.
    ProxyHeaderReader reader = server::startProxyHeader(4096);
    EXPECT_EQ(feed(reader, "hello\n", 64).state, ProxyState::Malformed);
    // A version 1 line stays within its own bound whatever the cap.
    ProxyHeaderReader small = server::startProxyHeader(20);
    const ProxyHeader v1 = feed(small, "PROXY TCP4 192.0.2.9 198.51.100.1 40000 26386\r\n", 1);
    EXPECT_EQ(v1.state, ProxyState::Complete) << v1.reason;
}

} // namespace
