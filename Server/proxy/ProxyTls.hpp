// What a balancer that terminated the client's TLS says of it in a version 2
// PROXY header (HAProxy's send-proxy-v2-ssl and send-proxy-v2-ssl-cn): the
// SSL TLV with its client flags and verify result, and inside it the common
// name of the client's certificate. Pure: the header's parser hands it the
// TLV's bytes as they arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// The TLV types and flags of the protocol (PP2_TYPE_SSL, PP2_SUBTYPE_SSL_CN,
// PP2_CLIENT_SSL, PP2_CLIENT_CERT_CONN, PP2_CLIENT_CERT_SESS).
inline constexpr unsigned char kTlvSsl = 0x20;
inline constexpr unsigned char kSubTlvSslCommonName = 0x22;
inline constexpr unsigned char kClientSsl = 0x01;
inline constexpr unsigned char kClientCertificateOnConnection = 0x02;
inline constexpr unsigned char kClientCertificateInSession = 0x04;
// The SSL TLV's value begins with the client flags (1 byte) and the verify
// result (4 bytes, big-endian); its sub-TLVs follow.
inline constexpr std::size_t kSslTlvFixedLength = 5;

// The longest certificate name kept. X.509 bounds a common name to 64
// characters; in UTF-8 they take at most 256 bytes. A longer name could be
// kept only cut, and two cut names could then stand for one client, so a
// header that carries one is refused.
inline constexpr std::size_t kMaxCertificateNameLength = 256;

struct ClientTls {
    // The header carried the SSL TLV; without it, the balancer said nothing
    // of TLS and every field below is false or empty.
    bool reported = false;
    // The client spoke TLS to the balancer.
    bool overTls = false;
    // It presented a certificate, on this connection or earlier in the
    // resumed session.
    bool certificateGiven = false;
    // Over TLS, a certificate presented, and the balancer's verification of
    // it succeeded (verify result 0). A balancer leaves the result 0 where
    // no certificate came, so 0 alone proves nothing.
    bool certificateVerified = false;
    std::uint32_t verifyResult = 0;
    // The certificate's common name, its bytes exactly as the balancer sent
    // them (whoever shows them escapes them); none when the header carried
    // no name.
    bool hasCommonName = false;
    std::size_t commonNameLength = 0;
    char commonName[kMaxCertificateNameLength] = {};

    [[nodiscard]] std::string_view name() const { return {commonName, commonNameLength}; }
};

// The name a client goes by, where the balancer verified its certificate
// and the certificate has a name; empty otherwise (an unverified name
// proves nothing, and is never taken for the client's).
std::string_view verifiedName(const ClientTls &tls);

// Why the header does not say "TLS, certificate verified", in a few words
// for the log line that refuses the connection; empty when it does.
std::string certificateFault(const ClientTls &tls);

// Judges an SSL TLV whose value announces `length` bytes, of which the first
// `available` have arrived at `value`. Returns why it can never be valid
// (fixed text for the log line) as soon as that is certain, or an empty
// view; once every byte is in and none is at fault, `tls` holds what it
// says. Sub-TLVs must fill the value exactly; types other than the name are
// skipped unread, as the protocol asks.
std::string_view judgeSslTlv(const unsigned char *value, std::size_t available, std::size_t length, ClientTls &tls);

} // namespace server
