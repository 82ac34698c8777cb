// A trusted balancer's PROXY header as it arrives in pieces: how much to read
// next, when to ask the parser again, and the operator's cap on version 2.
// Pure: the listener's intake reads the socket and appends the bytes.
#pragma once

#include <cstddef>
#include <vector>

#include "proxy/ProxyHeader.hpp"

namespace server {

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
