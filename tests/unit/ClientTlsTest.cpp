// The client's TLS on its own: the options that ask for it, and the words
// of each failure the line ends with.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "ClientLogic.hpp"
#include "TlsWords.hpp"

namespace {

struct TlsArgumentsCase {
    const char *what;
    std::vector<const char *> argv;
    bool connects;
    bool tls;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    // For a wrong command line: the fault it is told.
    std::string fault = {};
};

std::string orEmpty(const std::optional<std::string_view> &file) { return file ? std::string(*file) : std::string(); }

// The files go with --tls, a key with its certificate, each at most once
// and never empty; the host and files stay as without them.
TEST(TlsArguments, TheFilesGoWithTlsAndAKeyWithItsCertificate)
{
    const TlsArgumentsCase cases[] = {
        {"plain", {"client", "h"}, true, false, "", "", ""},
        {"TLS alone", {"client", "--tls", "h"}, true, true, "", "", ""},
        {"TLS after the host", {"client", "h", "a.jpg", "--tls"}, true, true, "", "", ""},
        {"authorities", {"client", "--tls", "--ca-file=ca.pem", "h"}, true, true, "ca.pem", "", ""},
        {"certificate and key", {"client", "--tls", "--cert=me.pem", "--key=me.key", "h", "a.jpg"}, true, true, "",
         "me.pem", "me.key"},
        {"certificate holding its key", {"client", "--tls", "--cert=me.pem", "h"}, true, true, "", "me.pem", ""},
        {"everything", {"client", "--key=k", "--cert=c", "--ca-file=a", "--tls", "h"}, true, true, "a", "c", "k"},
        {"authorities without TLS", {"client", "--ca-file=ca.pem", "h"}, false, false, "", "", "", "--ca-file, --cert and --key go with --tls"},
        {"certificate without TLS", {"client", "--cert=me.pem", "h"}, false, false, "", "", "", "--ca-file, --cert and --key go with --tls"},
        {"key without its certificate", {"client", "--tls", "--key=me.key", "h"}, false, false, "", "", "", "--key goes with --cert"},
        {"an empty file", {"client", "--tls", "--ca-file=", "h"}, false, false, "", "", "", "--ca-file takes a FILE after its '='"},
        {"a file twice", {"client", "--tls", "--cert=a", "--cert=b", "h"}, false, false, "", "", "", "--cert is given twice"},
        {"TLS twice", {"client", "--tls", "--tls", "h"}, false, false, "", "", "", "--tls is given twice"},
        {"no option turns verification off", {"client", "--tls", "--insecure", "h"}, false, false, "", "", "", "unrecognized option '--insecure'"},
        {"a value for --tls", {"client", "--tls=yes", "h"}, false, false, "", "", "", "--tls takes no value"},
        {"the space form", {"client", "--tls", "--cert", "me.pem", "h"}, false, false, "", "", "", "--cert takes its FILE joined by '=': --cert=FILE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const char *> argv = c.argv;
        argv.push_back(nullptr);
        const client::Arguments got = client::parseArguments(static_cast<int>(c.argv.size()), argv.data());
        ASSERT_EQ(got.what, c.connects ? client::Invocation::Connect : client::Invocation::Wrong);
        if (!c.connects) {
            EXPECT_EQ(got.fault, c.fault);
            continue;
        }
        EXPECT_EQ(got.host, "h");
        EXPECT_EQ(got.tls.on, c.tls);
        EXPECT_EQ(orEmpty(got.tls.caFile), c.caFile);
        EXPECT_EQ(orEmpty(got.tls.certFile), c.certFile);
        EXPECT_EQ(orEmpty(got.tls.keyFile), c.keyFile);
    }
}

// What the server's certificate is accused of, for a user to act on.
TEST(TlsWords, TheServersCertificateFailureSaysWhatIsWrongWithIt)
{
    const struct {
        long code;
        const char *text;
        std::string line;
    } cases[] = {
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unable to get local issuer certificate",
         "the server's certificate is not trusted (unable to get local issuer certificate)"},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self-signed certificate",
         "the server's certificate is not trusted (self-signed certificate)"},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "self-signed certificate in certificate chain",
         "the server's certificate is not trusted (self-signed certificate in certificate chain)"},
        {X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired", "the server's certificate has expired"},
        {X509_V_ERR_CERT_NOT_YET_VALID, "certificate is not yet valid",
         "the server's certificate is not valid yet (is this machine's clock right?)"},
        {X509_V_ERR_HOSTNAME_MISMATCH, "hostname mismatch",
         "the server's certificate is not for upload.test: it names another host"},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, "IP address mismatch",
         "the server's certificate is not for upload.test: it names other addresses"},
        {X509_V_ERR_CERT_REVOKED, "certificate revoked", "the server's certificate has been revoked"},
        {X509_V_ERR_INVALID_PURPOSE, "unsuitable certificate purpose",
         "the server's certificate failed verification (unsuitable certificate purpose)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tlswords::serverCertificate(c.code, c.text, "upload.test"), c.line);
    }
}

// What the server's alert says of the client's certificate.
TEST(TlsWords, TheServersAlertSaysWhatItHeldAgainstTheClient)
{
    const struct {
        int alert;
        bool given;
        std::string line;
    } cases[] = {
        {SSL_AD_CERTIFICATE_REQUIRED, false, "the server asked for a client certificate and none was given"},
        {SSL_AD_HANDSHAKE_FAILURE, false,
         "the server refused the TLS handshake (handshake failure); it may ask for a client certificate, and none "
         "was given"},
        {SSL_AD_HANDSHAKE_FAILURE, true, "the server refused the TLS handshake (handshake failure)"},
        {SSL_AD_CERTIFICATE_REVOKED, true, "the server refused the client's certificate: it has been revoked"},
        {SSL_AD_CERTIFICATE_EXPIRED, true, "the server refused the client's certificate: certificate has expired"},
        {SSL_AD_UNKNOWN_CA, true, "the server refused the client's certificate: no authority the server trusts has "
                                  "issued it"},
        {SSL_AD_BAD_CERTIFICATE, true, "the server refused the client's certificate (bad certificate)"},
        {SSL_AD_PROTOCOL_VERSION, true, "the server speaks no TLS version this client does (protocol version)"},
        {SSL_AD_INTERNAL_ERROR, true, "the server ended the TLS session (internal error)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alert);
        EXPECT_EQ(tlswords::alertFromServer(c.alert, SSL_alert_desc_string_long(c.alert), c.given), c.line);
    }
}

} // namespace
