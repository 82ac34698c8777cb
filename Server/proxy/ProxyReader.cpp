#include "proxy/ProxyReader.hpp"

#include <algorithm>

namespace server {
namespace {

// Version 2 begins with its signature, "\r\n\r\n\0\r\nQUIT\n"; version 1
// with "PROXY ".
constexpr unsigned char kV2FirstByte = '\r';

} // namespace

ProxyHeaderReader startProxyHeader(std::size_t cap)
{
    ProxyHeaderReader reader;
    const std::size_t announced = cap == 0 ? kProxyV2MaxLength - kProxyV2FixedLength
                                           : std::min(cap, kProxyV2MaxLength - kProxyV2FixedLength);
    reader.v2Limit = kProxyV2FixedLength + announced;
    reader.bytes.reserve(std::max(reader.v2Limit, kProxyV1MaxLength));
    return reader;
}

std::size_t proxyBytesWanted(const ProxyHeaderReader &reader)
{
    return reader.wanted > reader.bytes.size() ? reader.wanted - reader.bytes.size() : 0;
}

ProxyHeader judgeProxyHeader(ProxyHeaderReader &reader)
{
    // The start of a header (a version 1 line, a version 2 signature and
    // block) is judged at every read, so that what is no header is dropped
    // at once; the rest of a version 2 header only once it is all in.
    const bool inVersion2Body = reader.bytes.size() >= kProxyV2FixedLength && reader.bytes[0] == kV2FirstByte;
    if (inVersion2Body && reader.bytes.size() < reader.wanted) {
        ProxyHeader header;
        header.missing = reader.wanted - reader.bytes.size();
        return header;
    }
    ++reader.parses;
    ProxyHeader header = parseProxyHeader(reader.bytes.data(), reader.bytes.size());
    if (header.state != ProxyState::NeedMore) {
        return header;
    }
    const std::size_t had = reader.bytes.size();
    const bool version2 = had > 0 && reader.bytes[0] == kV2FirstByte;
    if (version2 && header.missing > reader.v2Limit - std::min(had, reader.v2Limit)) {
        ProxyHeader tooLong;
        tooLong.state = ProxyState::Malformed;
        tooLong.reason = "PROXY v2 header longer than --proxy-header-max";
        return tooLong;
    }
    reader.wanted = had + header.missing;
    return header;
}

} // namespace server
