#include "TlsWords.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace tlswords {
namespace {

std::string inParentheses(std::string_view text)
{
    return text.empty() ? std::string{} : " (" + std::string(text) + ")";
}

} // namespace

std::string serverCertificate(long code, std::string_view text, std::string_view host)
{
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return "the server's certificate is not trusted" + inParentheses(text);
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "the server's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "the server's certificate is not valid yet (is this machine's clock right?)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
        return "the server's certificate is not for " + std::string(host) + ": it names another host";
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "the server's certificate is not for " + std::string(host) + ": it names other addresses";
    case X509_V_ERR_CERT_REVOKED:
        return "the server's certificate has been revoked";
    default:
        return "the server's certificate failed verification" + inParentheses(text);
    }
}

std::string alertFromServer(int alert, std::string_view text, bool certificateGiven)
{
    constexpr std::string_view kRefused = "the server refused the client's certificate";
    switch (alert) {
    case TLS13_AD_CERTIFICATE_REQUIRED:
        return "the server asked for a client certificate and none was given";
    case SSL_AD_HANDSHAKE_FAILURE:
        if (!certificateGiven) {
            return "the server refused the TLS handshake (handshake failure); it may ask for a client "
                   "certificate, and none was given";
        }
        return "the server refused the TLS handshake (handshake failure)";
    case SSL_AD_CERTIFICATE_REVOKED:
        return std::string(kRefused) + ": it has been revoked";
    case SSL_AD_CERTIFICATE_EXPIRED:
        return std::string(kRefused) + ": certificate has expired";
    case SSL_AD_UNKNOWN_CA:
        return std::string(kRefused) + ": no authority the server trusts has issued it";
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_ACCESS_DENIED:
        return std::string(kRefused) + inParentheses(text);
    case SSL_AD_PROTOCOL_VERSION:
        return "the server speaks no TLS version this client does (protocol version)";
    default:
        return "the server ended the TLS session" + inParentheses(text);
    }
}

} // namespace tlswords
