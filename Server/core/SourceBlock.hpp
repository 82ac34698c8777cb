// The network block a client's address belongs to. One host of IPv6 has a
// whole /64 to itself and may use any address in it, so what one stranger
// can hold (places, the log) is counted by block, not by address. Pure:
// addresses in, blocks and their text out.
#pragma once

#include <string>
#include <string_view>

namespace server {

// How many leading bits of an address name its block, per family.
struct SourcePrefix {
    unsigned ipv4Bits = 32;
    unsigned ipv6Bits = 64;
};

// The wider block around a source that one network holds: an IPv4 /24, an
// IPv6 /48 (what a provider hands a single customer).
inline constexpr SourcePrefix kDefaultNetworkPrefix{24, 48};

// An address's block: the address (16 bytes, IPv6 or IPv4-mapped form, as
// the listener sees its peers) with every bit past the prefix cleared.
struct SourceBlock {
    unsigned char address[16] = {};
    // Bits that count, in the 16-byte form: 96 + ipv4Bits for an IPv4 peer.
    unsigned prefixLength = 128;

    friend bool operator==(const SourceBlock &, const SourceBlock &) = default;
};

SourceBlock sourceBlockOf(const unsigned char (&address)[16], SourcePrefix prefix);

// A client whose certificate a trusted balancer verified is one source
// wherever it comes from: its places and its share of the log are counted
// under its certificate's name. The name's key is a block of its own kind,
// apart from every address block: its prefix length is one no address
// block has (those are at most 128), and its 16 bytes are the first half of
// the name's SHA-256, so that two names never share a key in practice.
inline constexpr unsigned kCertificatePrefixLength = 255;
SourceBlock certificateBlockOf(std::string_view name);
bool isCertificateBlock(const SourceBlock &block);

// Whether an address in the 16-byte form is an IPv4 one (::ffff:a.b.c.d).
bool isIpv4Mapped(const unsigned char (&address)[16]);

// The block as an operator writes it: "192.0.2.7" or "2001:db8::7" for a
// block of one address, "192.0.2.0/24" or "2001:db8:1::/64" otherwise. A
// certificate's key cannot give its name back: "a certificate name" (whoever
// holds the name shows it instead).
std::string sourceBlockText(const SourceBlock &block);

// A prefix length in decimal digits only, 0 to `maximum`. False on
// anything else, leaving `length` unchanged.
bool parsePrefixLength(std::string_view text, unsigned maximum, unsigned &length);

// "IPV4BITS:IPV6BITS", each in decimal digits only: 1 to 32 and 1 to 128.
// False on anything else, leaving `prefix` unchanged.
bool parseSourcePrefix(std::string_view text, SourcePrefix &prefix);

} // namespace server
