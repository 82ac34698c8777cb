// Version 1 of the PROXY header, one line of text ("PROXY TCP4 src dst
// sport dport\r\n"), apart from the binary version 2; and the few pieces the
// parsers of the header share. Only the header's parser (ProxyHeader.hpp)
// calls it.
#pragma once

#include <cstddef>
#include <string_view>

#include "proxy/ProxyHeader.hpp"

namespace server {

// Every version 1 line begins with it.
inline constexpr std::string_view kProxyLineStart = "PROXY ";
inline constexpr std::string_view kNotAProxyHeader = "not a PROXY protocol header";

inline ProxyHeader malformedProxyHeader(std::string_view reason)
{
    ProxyHeader header;
    header.state = ProxyState::Malformed;
    header.reason = reason;
    return header;
}

// A 2-byte length of version 2, most significant byte first.
inline std::size_t bigEndian16(const unsigned char *bytes)
{
    return (static_cast<std::size_t>(bytes[0]) << 8) | bytes[1];
}

// The verdict on bytes that begin with 'P', as parseProxyHeader gives it.
ProxyHeader parseProxyLine(const unsigned char *bytes, std::size_t length);

} // namespace server
