// The PROXY protocol header a trusted balancer (HAProxy's send-proxy,
// send-proxy-v2 and check-send-proxy) puts in front of a client's bytes: a
// pure parser of versions 1 and 2, bytes in, a verdict out. No socket inside:
// the listener reads the bytes and asks after each read whether the header is
// complete, still short, or broken.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace server {

// The longest headers the protocol allows. Version 1 is one text line of at
// most 107 bytes with its CRLF (an UNKNOWN line carrying two full IPv6
// addresses and ports). Version 2 is a 16-byte block and at most 65535 bytes
// more, the most its length field can announce: the addresses and any TLVs.
//
// These maxima are the bound for reading, and the parser refuses a version 1
// line that would run past 107 bytes. A smaller cap for version 2 would be a
// guess at which TLVs a balancer sends (unique ids, TLS details, cloud
// endpoint ids run to hundreds of bytes), and would turn away a balancer that
// keeps to the protocol; 64 KiB from a trusted address, read at most once
// per connection and within a time limit, costs nothing worth saving.
inline constexpr std::size_t kProxyV1MaxLength = 107;
inline constexpr std::size_t kProxyV2FixedLength = 16;
inline constexpr std::size_t kProxyV2MaxLength = kProxyV2FixedLength + 65535;
inline constexpr std::size_t kProxyHeaderMaxLength = kProxyV2MaxLength;

enum class ProxyState { NeedMore, Malformed, Complete };

// LOCAL: the balancer speaks for itself (its health checks): no client stands
// behind the connection and none is to be announced. PROXY: the connection
// is relayed for a client.
enum class ProxyCommand { Local, Proxy };

// The client's address as the header gives it. None: the header carries no
// address this server can use (LOCAL; version 1 UNKNOWN; version 2 UNSPEC,
// UNIX or datagram addresses); the connection is then taken as coming from
// the balancer itself, under the balancer's own address.
enum class ProxyFamily { None, Inet4, Inet6 };

struct ProxyHeader {
    ProxyState state = ProxyState::NeedMore;

    // NeedMore: every valid header that starts with the given bytes is at
    // least this many bytes longer (always 1 or more). A reader that asks for
    // exactly this many bytes at a time never takes a byte of the client's,
    // and never needs more room than kProxyHeaderMaxLength (version 1:
    // kProxyV1MaxLength).
    std::size_t missing = 0;

    // Malformed: why, in a few words of fixed text for the one log line.
    std::string_view reason;

    // Complete: the header's exact length; the client's own bytes start
    // right after it, and the parser never looked at them.
    std::size_t length = 0;
    int version = 0;
    ProxyCommand command = ProxyCommand::Local;
    ProxyFamily family = ProxyFamily::None;
    // Inet4 and Inet6: the client's address in the 16-byte form of
    // `Network`, an IPv4 address as ::ffff:a.b.c.d, ready for `inNetworks`
    // and per-address counts. An Inet6 header may carry an IPv4-mapped
    // address (a balancer listening on a dual-stack socket); it is shown as
    // the listener shows its own IPv4-mapped peers, as a dotted quad.
    unsigned char source[16] = {};
};

// Judges the bytes received so far from a trusted balancer. They may hold
// only the start of the header, or the header followed by the client's
// bytes; nothing at or past `length` is read. A header that can no longer
// become valid is Malformed as soon as that is certain, whatever might follow.
//
// Version 1 is strict: single spaces, TCP4 with two IPv4 addresses, TCP6
// with two IPv6 addresses, decimal ports 0-65535 without leading zeros,
// CRLF; or UNKNOWN and whatever follows it up to the CRLF. Version 2: the
// signature, version 2, command LOCAL or PROXY; for PROXY a known family and
// transport and a length that covers their addresses, with whole TLVs after
// them. For LOCAL the protocol has the rest of the block, family included,
// skipped unread.
//
// A reader starts with no bytes, reads at most `missing` bytes, appends them
// and asks again, until the header is Complete or Malformed: it then holds
// exactly the header, and the client's bytes are still in the socket.
ProxyHeader parseProxyHeader(const unsigned char *bytes, std::size_t length);

// The longest version 2 header a balancer's own headers need: HAProxy's are a
// few hundred bytes. Taking every header the protocol allows (64 KiB) from
// each waiting connection would let a thousand unfinished ones hold tens of
// megabytes of the listener, so the operator's cap (--proxy-header-max)
// bounds it; this is its default.
inline constexpr std::size_t kDefaultProxyHeaderMax = 4096;

// One connection's header as it arrives, read in pieces. The start of a
// header (at most 107 bytes of a version 1 line, or the 16-byte block of
// version 2) is judged at every read, so that bytes that are no header are
// dropped at once; the rest of a version 2 header is judged only once the
// bytes the parser said it needs are all in, so a header that trickles in
// one byte at a time is parsed a few times, not once per byte. The buffer
// is taken once, at its bound.
struct ProxyHeaderReader {
    std::vector<unsigned char> bytes;
    // Judge again once this many bytes are in.
    std::size_t wanted = 0;
    // The longest version 2 header taken, its 16-byte block included.
    std::size_t v2Limit = kProxyV2FixedLength + kDefaultProxyHeaderMax;
    // How often the parser ran: a measure of the work, for the tests.
    std::size_t parses = 0;
};

// `cap`: the most a version 2 header may carry after its 16-byte block (0:
// as much as the protocol allows).
ProxyHeaderReader startProxyHeader(std::size_t cap);

// How many bytes to read next: never a byte past the header.
std::size_t proxyBytesWanted(const ProxyHeaderReader &reader);

// The verdict on the bytes in so far: NeedMore (without parsing again while
// fewer than the bytes asked for are in), Malformed (also for a version 2
// header that announces more than the cap), or Complete.
ProxyHeader judgeProxyHeader(ProxyHeaderReader &reader);

} // namespace server
