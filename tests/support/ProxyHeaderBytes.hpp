// PROXY protocol version 2 headers byte for byte, as a balancer sends them,
// for the tests that play a balancer or forge one: the block, a TLV, and
// the SSL TLV of a balancer that terminated TLS (HAProxy's
// send-proxy-v2-ssl-cn).
#pragma once

#include <cstdint>
#include <string>

#include <arpa/inet.h>

namespace proxy_bytes {

inline std::string bigEndian16(std::size_t value)
{
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

inline std::string tlv(unsigned char type, const std::string &value)
{
    return static_cast<char>(type) + bigEndian16(value.size()) + value;
}

// The SSL TLV: the client flags (0x01 TLS, 0x02 a certificate on this
// connection, 0x04 one in its session), the verify result (0: verified),
// then the TLS version and, when given, the certificate's common name.
inline std::string sslTlv(unsigned char flags, std::uint32_t verify, const std::string &commonName)
{
    std::string value{static_cast<char>(flags)};
    for (const int shift : {24, 16, 8, 0}) {
        value += static_cast<char>((verify >> shift) & 0xFF);
    }
    value += tlv(0x21, "TLSv1.3");
    if (!commonName.empty()) {
        value += tlv(0x22, commonName);
    }
    return tlv(0x20, value);
}

// A PROXY command for TCP over IPv4 from `source` port 40000 to
// 198.51.100.1 port 26386, with `tlvs` after the addresses.
inline std::string proxyTcp4(const char *source, const std::string &tlvs = {})
{
    unsigned char from[4] = {};
    unsigned char to[4] = {};
    (void)::inet_pton(AF_INET, source, from);
    (void)::inet_pton(AF_INET, "198.51.100.1", to);
    const std::string block = std::string(reinterpret_cast<const char *>(from), 4) +
                              std::string(reinterpret_cast<const char *>(to), 4) + bigEndian16(40000) +
                              bigEndian16(26386) + tlvs;
    return std::string("\r\n\r\n\0\r\nQUIT\n", 12) + '\x21' + '\x11' + bigEndian16(block.size()) + block;
}

} // namespace proxy_bytes
