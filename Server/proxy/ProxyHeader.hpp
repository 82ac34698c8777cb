// The PROXY protocol header a trusted balancer (HAProxy's send-proxy,
// send-proxy-v2 and check-send-proxy) puts in front of a client's bytes: a
// pure parser of versions 1 and 2, bytes in, a verdict out. No socket inside:
// the listener reads the bytes and asks after each read whether the header is
// complete, still short, or broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/ProxyTls.hpp"

namespace server {

// The longest headers the protocol allows. Version 1 is one text line of at
// most 107 bytes with its CRLF (an UNKNOWN line carrying two full IPv6
// addresses and ports). Version 2 is a 16-byte block and at most 65535 bytes
// more, the most its length field can announce: the addresses and any TLVs.
//
// These maxima are the parser's bound, and it refuses a version 1 line that
// would run past 107 bytes. The listener takes less of version 2 by default
// (ProxyReader.hpp, --proxy-header-max): a thousand unfinished headers of
// 64 KiB each would hold tens of megabytes of it, while a balancer's own
// headers, TLVs included, run to a few hundred bytes.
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
    // Complete, version 2 PROXY: what the balancer says of the client's TLS
    // (ProxyTls.hpp); nothing reported otherwise.
    ClientTls tls;
    // The client's port, as the header gives it (0 with no address).
    std::uint16_t sourcePort = 0;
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
// them; an SSL TLV at most once, whole (its flags and verify result) with
// whole sub-TLVs, its certificate name at most once, not empty, and at most
// kMaxCertificateNameLength bytes. For LOCAL the protocol has the rest of
// the block, family included, skipped unread.
//
// A reader starts with no bytes, reads at most `missing` bytes, appends them
// and asks again, until the header is Complete or Malformed: it then holds
// exactly the header, and the client's bytes are still in the socket.
ProxyHeader parseProxyHeader(const unsigned char *bytes, std::size_t length);

} // namespace server
