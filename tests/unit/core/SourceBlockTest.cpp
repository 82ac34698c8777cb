#include <algorithm>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "core/SourceBlock.hpp"

namespace {

// The 16-byte form the listener sees: IPv4 peers as ::ffff:a.b.c.d.
void peerAddress(const char *text, unsigned char (&address)[16])
{
    unsigned char ipv4[4] = {};
    if (::inet_pton(AF_INET, text, ipv4) == 1) {
        unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        std::copy(ipv4, ipv4 + 4, mapped + 12);
        std::copy(mapped, mapped + 16, address);
        return;
    }
    ASSERT_EQ(::inet_pton(AF_INET6, text, address), 1) << text;
}

server::SourceBlock blockOf(const char *text, server::SourcePrefix prefix = {})
{
    unsigned char address[16] = {};
    peerAddress(text, address);
    return server::sourceBlockOf(address, prefix);
}

struct BlockCase {
    const char *address;
    server::SourcePrefix prefix;
    const char *text;
};

// By default one IPv4 address, and one IPv6 /64 (what one ordinary host of
// IPv6 has to itself), are one block.
const BlockCase kBlockCases[] = {
    {"192.0.2.7", {}, "192.0.2.7"},
    {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", {}, "2001:db8:1:2::/64"},
    {"2001:db8:1:2::1", {32, 48}, "2001:db8:1::/48"},
    {"2001:db8:1:2::1", {32, 128}, "2001:db8:1:2::1"},
    {"192.0.2.200", {24, 64}, "192.0.2.0/24"},
    {"192.0.2.200", {25, 64}, "192.0.2.128/25"},
    {"10.1.2.3", {1, 64}, "0.0.0.0/1"},
    {"2001:db8::7", {32, 1}, "::/1"},
    {"::1", {}, "::/64"},
};

TEST(SourceBlock, TextOfEachBlock)
{
    for (const auto &c : kBlockCases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(server::sourceBlockText(blockOf(c.address, c.prefix)), c.text);
    }
}

TEST(SourceBlock, AddressesOfOneHostShareTheirBlockAndNoOther)
{
    EXPECT_EQ(blockOf("2001:db8:1:2::1"), blockOf("2001:db8:1:2:ffff:ffff:ffff:ffff"));
    EXPECT_NE(blockOf("2001:db8:1:2::1"), blockOf("2001:db8:1:3::1"));
    EXPECT_NE(blockOf("192.0.2.7"), blockOf("192.0.2.8"));
    EXPECT_EQ(blockOf("192.0.2.7", {24, 64}), blockOf("192.0.2.8", {24, 64}));
    // An IPv4 address never falls into an IPv6 block, however short the
    // IPv6 prefix: the families are counted apart.
    EXPECT_NE(blockOf("0.0.0.1", {32, 1}), blockOf("::1", {32, 1}));
}

// A certificate's name is a source of its own: one key per name, another for
// another name, and none an address block can be, whatever its address and
// prefix (even one whose 16 bytes are the name's own).
TEST(SourceBlock, ACertificateNameIsASourceApartFromEveryAddress)
{
    const server::SourceBlock alice = server::certificateBlockOf("alice");
    EXPECT_EQ(alice, server::certificateBlockOf("alice"));
    EXPECT_NE(alice, server::certificateBlockOf("alice "));
    EXPECT_NE(alice, server::certificateBlockOf("Alice"));
    EXPECT_NE(alice, server::certificateBlockOf("bob"));
    EXPECT_TRUE(server::isCertificateBlock(alice));
    // SHA-256("alice"), its first 16 bytes.
    const unsigned char expected[16] = {0x2b, 0xd8, 0x06, 0xc9, 0x7f, 0x0e, 0x00, 0xaf,
                                        0x1a, 0x1f, 0xc3, 0x32, 0x8f, 0xa7, 0x63, 0xa9};
    EXPECT_TRUE(std::equal(expected, expected + 16, alice.address));
    for (const server::SourcePrefix prefix : {server::SourcePrefix{}, server::SourcePrefix{32, 128},
                                              server::SourcePrefix{1, 1}}) {
        const server::SourceBlock address = server::sourceBlockOf(alice.address, prefix);
        EXPECT_NE(address, alice);
        EXPECT_FALSE(server::isCertificateBlock(address));
    }
    EXPECT_EQ(server::sourceBlockText(alice), "a certificate name");
}

struct PrefixCase {
    const char *text;
    bool accepted;
    unsigned ipv4Bits;
    unsigned ipv6Bits;
};

const PrefixCase kPrefixCases[] = {
    {"32:64", true, 32, 64},
    {"24:48", true, 24, 48},
    {"1:1", true, 1, 1},
    {"32:128", true, 32, 128},
    {"33:64", false, 0, 0},
    {"32:129", false, 0, 0},
    {"0:64", false, 0, 0},
    {"32:0", false, 0, 0},
    {"32", false, 0, 0},
    {":64", false, 0, 0},
    {"32:", false, 0, 0},
    {"32:64:1", false, 0, 0},
    {"+32:64", false, 0, 0},
    {" 32:64", false, 0, 0},
    {"0032:64", false, 0, 0},
    {"", false, 0, 0},
};

TEST(SourcePrefix, ParsedOrRefused)
{
    for (const auto &c : kPrefixCases) {
        SCOPED_TRACE(c.text);
        server::SourcePrefix prefix{7, 9};
        ASSERT_EQ(server::parseSourcePrefix(c.text, prefix), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(prefix.ipv4Bits, c.ipv4Bits);
            EXPECT_EQ(prefix.ipv6Bits, c.ipv6Bits);
        } else {
            EXPECT_EQ(prefix.ipv4Bits, 7U);
            EXPECT_EQ(prefix.ipv6Bits, 9U);
        }
    }
}

} // namespace
