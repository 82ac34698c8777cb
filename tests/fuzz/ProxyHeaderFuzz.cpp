// The PROXY header parser on arbitrary bytes: it never looks past the bytes
// it is given, a complete header lies within them and within the protocol's
// maxima and carries what its bytes say (what a balancer says of the
// client's TLS included), and the verdicts on the prefixes of
// an input agree with the verdict on the whole: no prefix of a complete
// header is malformed or complete early, what a prefix says is missing never
// reaches past the header, and nothing that follows mends a malformed start.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>

#include "FuzzCheck.hpp"
#include "proxy/ProxyHeader.hpp"
#include "proxy/ProxyReader.hpp"

using server::ProxyCommand;
using server::ProxyFamily;
using server::ProxyHeader;
using server::ProxyState;

namespace {

const unsigned char kSignature[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};

bool zero(const unsigned char *bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// A version 1 line with addresses, read back word by word with the C
// library: exactly six words between single spaces, the addresses the parser
// found, ports written as the plain decimal numbers 0-65535.
void checkLineFields(const ProxyHeader &header, const std::uint8_t *data)
{
    std::string_view rest(reinterpret_cast<const char *>(data), header.length - 2);
    std::string_view words[6];
    for (std::string_view &word : words) {
        const std::size_t space = rest.find(' ');
        word = rest.substr(0, space);
        FUZZ_CHECK(!word.empty() && word.size() < 46);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    FUZZ_CHECK(rest.empty() && words[0] == "PROXY");
    const bool inet4 = header.family == ProxyFamily::Inet4;
    FUZZ_CHECK(words[1] == (inet4 ? "TCP4" : "TCP6"));
    for (std::size_t i = 2; i < 4; ++i) {
        char text[46] = {};
        std::memcpy(text, words[i].data(), words[i].size());
        unsigned char address[16] = {};
        FUZZ_CHECK(::inet_pton(inet4 ? AF_INET : AF_INET6, text, address) == 1);
        if (i == 2 && inet4) {
            FUZZ_CHECK(zero(header.source, 10) && header.source[10] == 0xFF && header.source[11] == 0xFF);
            FUZZ_CHECK(std::memcmp(header.source + 12, address, 4) == 0);
        } else if (i == 2) {
            FUZZ_CHECK(std::memcmp(header.source, address, 16) == 0);
        }
    }
    for (std::size_t i = 4; i < 6; ++i) {
        FUZZ_CHECK(words[i].size() <= 5 && words[i].find_first_not_of("0123456789") == std::string_view::npos);
        const unsigned long port = std::stoul(std::string(words[i]));
        FUZZ_CHECK(port <= 65535 && std::to_string(port) == words[i]);
    }
}

std::size_t length16(const std::uint8_t *at) { return (static_cast<std::size_t>(at[0]) << 8) | at[1]; }

// An SSL TLV's value, read back by hand: its flags and verify result, whole
// sub-TLVs, at most one certificate name of 1 to 256 bytes, and exactly
// what the parser reports.
void checkSslTlv(const server::ClientTls &tls, const std::uint8_t *value, std::size_t length)
{
    FUZZ_CHECK(length >= 5 && tls.reported);
    const unsigned char client = value[0];
    const std::uint32_t verify = (static_cast<std::uint32_t>(value[1]) << 24) |
                                 (static_cast<std::uint32_t>(value[2]) << 16) |
                                 (static_cast<std::uint32_t>(value[3]) << 8) | value[4];
    FUZZ_CHECK(tls.overTls == ((client & 0x01) != 0));
    FUZZ_CHECK(tls.certificateGiven == ((client & 0x06) != 0));
    FUZZ_CHECK(tls.verifyResult == verify);
    FUZZ_CHECK(tls.certificateVerified == ((client & 0x01) != 0 && (client & 0x06) != 0 && verify == 0));
    std::size_t at = 5;
    int names = 0;
    while (at < length) {
        FUZZ_CHECK(at + 3 <= length);
        const std::size_t size = length16(value + at + 1);
        FUZZ_CHECK(at + 3 + size <= length);
        if (value[at] == 0x22) {
            ++names;
            FUZZ_CHECK(size >= 1 && size <= server::kMaxCertificateNameLength);
            FUZZ_CHECK(tls.hasCommonName && tls.commonNameLength == size);
            FUZZ_CHECK(std::memcmp(tls.commonName, value + at + 3, size) == 0);
        }
        at += 3 + size;
    }
    FUZZ_CHECK(at == length && names <= 1);
    FUZZ_CHECK(tls.hasCommonName == (names == 1));
}

// Nothing said of TLS, nothing reported.
void checkNoTls(const server::ClientTls &tls)
{
    FUZZ_CHECK(!tls.reported && !tls.overTls && !tls.certificateGiven && !tls.certificateVerified);
    FUZZ_CHECK(!tls.hasCommonName && tls.commonNameLength == 0 && tls.verifyResult == 0);
}

// The bytes after a version 2 PROXY block's addresses are whole TLVs (type,
// 2-byte length, value) that end exactly where the header ends; at most one
// is an SSL TLV, and what it says is what the parser reports.
void checkTlvs(const ProxyHeader &header, const std::uint8_t *data)
{
    const unsigned char family = data[13];
    std::size_t at = 16;
    if (family == 0x11 || family == 0x12) {
        at += 12;
    } else if (family == 0x21 || family == 0x22) {
        at += 36;
    } else if (family == 0x31 || family == 0x32) {
        at += 216;
    } else {
        FUZZ_CHECK(family == 0x00);
    }
    int ssl = 0;
    while (at < header.length) {
        FUZZ_CHECK(at + 3 <= header.length);
        const std::size_t size = length16(data + at + 1);
        if (data[at] == server::kTlvSsl) {
            ++ssl;
            checkSslTlv(header.tls, data + at + 3, size);
        }
        at += 3 + size;
    }
    FUZZ_CHECK(at == header.length && ssl <= 1);
    if (ssl == 0) {
        checkNoTls(header.tls);
    }
}

void checkComplete(const ProxyHeader &header, const std::uint8_t *data, std::size_t size)
{
    FUZZ_CHECK(header.length >= 15 && header.length <= size);
    FUZZ_CHECK(header.length <= server::kProxyHeaderMaxLength);
    FUZZ_CHECK(header.command == ProxyCommand::Proxy || header.family == ProxyFamily::None);
    if (header.family == ProxyFamily::None) {
        FUZZ_CHECK(zero(header.source, sizeof header.source));
    }
    if (header.version == 1) {
        FUZZ_CHECK(header.length <= server::kProxyV1MaxLength);
        FUZZ_CHECK(header.command == ProxyCommand::Proxy);
        checkNoTls(header.tls);
        const std::string_view line(reinterpret_cast<const char *>(data), header.length);
        FUZZ_CHECK(line.substr(0, 6) == "PROXY ");
        // The line's only CR and LF are its end.
        FUZZ_CHECK(line.find_first_of("\r\n") == header.length - 2);
        FUZZ_CHECK(line.substr(header.length - 2) == "\r\n");
        if (header.family == ProxyFamily::None) {
            FUZZ_CHECK(line.substr(0, 13) == "PROXY UNKNOWN");
        } else {
            checkLineFields(header, data);
        }
        return;
    }
    FUZZ_CHECK(header.version == 2);
    FUZZ_CHECK(std::memcmp(data, kSignature, sizeof kSignature) == 0);
    FUZZ_CHECK(header.length == 16 + ((static_cast<std::size_t>(data[14]) << 8) | data[15]));
    FUZZ_CHECK((data[12] >> 4) == 2);
    FUZZ_CHECK((data[12] & 0x0F) == (header.command == ProxyCommand::Proxy ? 1 : 0));
    if (header.family == ProxyFamily::Inet4) {
        FUZZ_CHECK(data[13] == 0x11 && header.length >= 28);
        FUZZ_CHECK(zero(header.source, 10) && header.source[10] == 0xFF && header.source[11] == 0xFF);
        FUZZ_CHECK(std::memcmp(header.source + 12, data + 16, 4) == 0);
    } else if (header.family == ProxyFamily::Inet6) {
        FUZZ_CHECK(data[13] == 0x21 && header.length >= 52);
        FUZZ_CHECK(std::memcmp(header.source, data + 16, 16) == 0);
    } else if (header.command == ProxyCommand::Proxy) {
        FUZZ_CHECK(data[13] != 0x11 && data[13] != 0x21);
    }
    if (header.command == ProxyCommand::Proxy) {
        checkTlvs(header, data);
    } else {
        checkNoTls(header.tls);
    }
}

void checkVerdict(const ProxyHeader &header, const std::uint8_t *data, std::size_t size)
{
    switch (header.state) {
    case ProxyState::Complete:
        checkComplete(header, data, size);
        break;
    case ProxyState::NeedMore:
        FUZZ_CHECK(header.missing >= 1);
        FUZZ_CHECK(size + header.missing <= server::kProxyHeaderMaxLength);
        if (size > 0 && data[0] == 'P') {
            FUZZ_CHECK(size + header.missing <= server::kProxyV1MaxLength);
        }
        break;
    case ProxyState::Malformed:
        FUZZ_CHECK(!header.reason.empty());
        break;
    }
}

bool sameHeader(const ProxyHeader &a, const ProxyHeader &b)
{
    return a.state == b.state && a.length == b.length && a.version == b.version && a.command == b.command &&
           a.family == b.family && std::memcmp(a.source, b.source, sizeof a.source) == 0 &&
           a.tls.reported == b.tls.reported && a.tls.overTls == b.tls.overTls &&
           a.tls.certificateGiven == b.tls.certificateGiven &&
           a.tls.certificateVerified == b.tls.certificateVerified && a.tls.verifyResult == b.tls.verifyResult &&
           a.tls.name() == b.tls.name() && a.tls.hasCommonName == b.tls.hasCommonName;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Each prefix is parsed at the very end of a heap block, so that a look
    // past it is a read past the block, which AddressSanitizer reports.
    std::vector<unsigned char> block(data, data + size);
    const auto parsePrefix = [&](std::size_t count) {
        unsigned char *start = block.data() + (size - count);
        if (count > 0) {
            std::memmove(start, data, count);
        }
        return server::parseProxyHeader(start, count);
    };

    const ProxyHeader whole = server::parseProxyHeader(data, size);
    checkVerdict(whole, data, size);

    std::size_t lowerBound = 0;
    for (std::size_t count = 0; count < size; ++count) {
        const ProxyHeader prefix = parsePrefix(count);
        checkVerdict(prefix, data, count);
        if (prefix.state == ProxyState::Malformed) {
            FUZZ_CHECK(whole.state == ProxyState::Malformed);
        }
        if (whole.state == ProxyState::Complete && count < whole.length) {
            FUZZ_CHECK(prefix.state == ProxyState::NeedMore);
            FUZZ_CHECK(count + prefix.missing <= whole.length);
        }
        if (whole.state == ProxyState::Complete && count >= whole.length) {
            FUZZ_CHECK(sameHeader(prefix, whole));
        }
        if (prefix.state == ProxyState::NeedMore) {
            // What is known of the header's length only grows with its bytes.
            FUZZ_CHECK(count + prefix.missing >= lowerBound);
            lowerBound = count + prefix.missing;
        }
    }
    if (whole.state == ProxyState::NeedMore) {
        FUZZ_CHECK(size + whole.missing >= lowerBound);
    }

    // Read in pieces as the listener reads them, with no cap of its own: the
    // same verdict as the whole bytes (never a drop of a header that is
    // valid so far), never a byte past the header, and a buffer that never
    // grows past the room it took at the start.
    if (size > 0) {
        server::ProxyHeaderReader reader = server::startProxyHeader(0);
        const std::size_t room = reader.bytes.capacity();
        const std::size_t piece = 1 + data[0] % 7;
        std::size_t at = 0;
        ProxyHeader verdict = server::judgeProxyHeader(reader);
        while (verdict.state == ProxyState::NeedMore && at < size) {
            const std::size_t n = std::min({server::proxyBytesWanted(reader), piece, size - at});
            FUZZ_CHECK(n > 0);
            reader.bytes.insert(reader.bytes.end(), data + at, data + at + n);
            at += n;
            verdict = server::judgeProxyHeader(reader);
        }
        FUZZ_CHECK(reader.bytes.capacity() == room);
        if (whole.state == ProxyState::Complete) {
            FUZZ_CHECK(verdict.state == ProxyState::Complete);
            FUZZ_CHECK(sameHeader(verdict, whole));
            FUZZ_CHECK(reader.bytes.size() == whole.length);
        } else if (whole.state == ProxyState::Malformed) {
            // The body of a version 2 header is judged once it is all in:
            // until then a fault in it may still wait for its bytes.
            FUZZ_CHECK(verdict.state == ProxyState::Malformed ||
                       (verdict.state == ProxyState::NeedMore && at == size && size >= 16 && data[0] == '\r'));
        } else {
            FUZZ_CHECK(verdict.state == ProxyState::NeedMore);
        }
    }
    return 0;
}
