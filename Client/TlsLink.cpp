#include "TlsLink.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "TlsWords.hpp"

namespace tlslink {
namespace {

// The largest plaintext of one TLS record: a write never takes more, so a
// record the socket took in part is all that is ever kept.
constexpr std::size_t kRecordSize = 16384;

// The library's reason for the last failure, as it reads within a line,
// and its queue emptied for the next call.
std::string libraryReason()
{
    const unsigned long code = ERR_peek_last_error();
    const char *reason = code == 0 ? nullptr : ERR_reason_error_string(code);
    ERR_clear_error();
    return reason == nullptr ? std::string("unknown reason") : std::string(reason);
}

// Why `file` cannot be opened for reading, in the system's words; empty
// when it can. The library's own words for a missing file say little.
std::string unreadable(const std::string &file)
{
    std::FILE *opened = std::fopen(file.c_str(), "r");
    if (opened == nullptr) {
        return std::strerror(errno);
    }
    (void)std::fclose(opened);
    return {};
}

// Why `file` (`what` it is for) cannot be used: it cannot be opened, or
// the library could not use what it holds.
std::string fileFault(const std::string &what, const std::string &file)
{
    std::string why = unreadable(file);
    if (why.empty()) {
        why = libraryReason();
    }
    ERR_clear_error();
    return "cannot read " + what + " " + file + ": " + why;
}

bool isAddress(const std::string &host)
{
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Reasons that say the bytes that came were no TLS at all: a server that
// greets in the clear, or another service.
bool notTls(int reason)
{
    return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
           reason == SSL_R_RECORD_LENGTH_MISMATCH || reason == SSL_R_HTTP_REQUEST ||
           reason == SSL_R_UNKNOWN_PROTOCOL;
}

Io status(Status what) { return Io{what, 0, 0, {}}; }

Io refused(std::string words) { return Io{Status::Refused, 0, 0, std::move(words)}; }

} // namespace

Context::Context(Context &&other) noexcept
    : context_(std::exchange(other.context_, nullptr)), certificateGiven_(other.certificateGiven_)
{
}

Context &Context::operator=(Context &&other) noexcept
{
    if (this != &other) {
        SSL_CTX_free(context_);
        context_ = std::exchange(other.context_, nullptr);
        certificateGiven_ = other.certificateGiven_;
    }
    return *this;
}

Context::~Context() { SSL_CTX_free(context_); }

Prepared prepare(const client::TlsOptions &options)
{
    Prepared prepared;
    if (!options.on) {
        return prepared;
    }
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        prepared.failure = "cannot set up TLS: " + libraryReason();
        return prepared;
    }
    prepared.context.context_ = context;
    (void)SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Verification is not optional: no option turns it off.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A record the socket takes only in part is finished from the session's
    // own copy (Session::write).
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (options.caFile) {
        const std::string file(*options.caFile);
        if (SSL_CTX_load_verify_locations(context, file.c_str(), nullptr) != 1) {
            prepared.failure = fileFault("the authorities of --ca-file", file);
            return prepared;
        }
    } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
        prepared.failure = "cannot read the system's certificate authorities: " + libraryReason();
        return prepared;
    }
    if (options.certFile) {
        const std::string cert(*options.certFile);
        const std::string key(options.keyFile ? *options.keyFile : *options.certFile);
        if (SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1) {
            prepared.failure = fileFault("the client certificate", cert);
            return prepared;
        }
        if (SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
            prepared.failure = mismatch ? "the key " + key + " does not belong to the certificate " + cert
                                        : fileFault("the key", key);
            ERR_clear_error();
            return prepared;
        }
        if (SSL_CTX_check_private_key(context) != 1) {
            prepared.failure = "the key " + key + " does not belong to the certificate " + cert;
            ERR_clear_error();
            return prepared;
        }
        prepared.context.certificateGiven_ = true;
    }
    return prepared;
}

Session::Session(const Context &context, int sock, const std::string &host)
    : certificateGiven_(context.certificateGiven_), host_(host)
{
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        failure_ = std::string("cannot set up TLS: fcntl: ") + std::strerror(errno);
        return;
    }
    ssl_ = SSL_new(context.context_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, sock) != 1) {
        failure_ = "cannot set up TLS: " + libraryReason();
        return;
    }
    // An address is checked as an address, never as a name, and is not sent
    // as the server's name (SNI carries names only).
    bool named = false;
    if (isAddress(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(ssl_, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
    }
    if (!named) {
        failure_ = "cannot check the server's certificate against " + host + ": " + libraryReason();
    }
}

Session::~Session() { SSL_free(ssl_); }

Io Session::outcome(int result, int error, bool handshaking)
{
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        return status(Status::WantRead);
    case SSL_ERROR_WANT_WRITE:
        return status(Status::WantWrite);
    case SSL_ERROR_ZERO_RETURN:
        return status(Status::Closed);
    case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (error == 0 || error == EPIPE) {
            return status(Status::Closed);
        }
        if (error == ECONNRESET) {
            return status(Status::Reset);
        }
        return Io{Status::Failed, 0, error, {}};
    case SSL_ERROR_SSL:
        break;
    default:
        ERR_clear_error();
        return Io{Status::Failed, 0, EPROTO, {}};
    }
    const unsigned long code = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(code);
    if (handshaking && SSL_get_verify_result(ssl_) != X509_V_OK) {
        ERR_clear_error();
        const long verify = SSL_get_verify_result(ssl_);
        return refused(tlswords::serverCertificate(verify, X509_verify_cert_error_string(verify), host_));
    }
    if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return status(Status::Closed);
    }
    // An alert from the server is filed under its number past this offset.
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason > SSL_AD_REASON_OFFSET && reason <= SSL_AD_REASON_OFFSET + 255) {
        ERR_clear_error();
        const int alert = reason - SSL_AD_REASON_OFFSET;
        return refused(tlswords::alertFromServer(alert, SSL_alert_desc_string_long(alert), certificateGiven_));
    }
    const std::string why = libraryReason();
    if (notTls(reason)) {
        return refused("the server did not answer in TLS (" + why + "); if it speaks in the clear there, leave out --tls");
    }
    return refused("TLS failed: " + why);
}

Io Session::handshake()
{
    ERR_clear_error();
    const int result = SSL_connect(ssl_);
    const int error = errno;
    return result == 1 ? status(Status::Done) : outcome(result, error, true);
}

Io Session::read(void *buffer, std::size_t length)
{
    ERR_clear_error();
    const int result = SSL_read(ssl_, buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    const int error = errno;
    if (result > 0) {
        return Io{Status::Done, static_cast<std::size_t>(result), 0, {}};
    }
    return outcome(result, error, false);
}

Io Session::peek()
{
    ERR_clear_error();
    char next = 0;
    const int result = SSL_peek(ssl_, &next, 1);
    const int error = errno;
    return result > 0 ? status(Status::Done) : outcome(result, error, false);
}

Io Session::write(const void *data, std::size_t length)
{
    bool retried = false;
    if (!pending_.empty()) {
        retried = data == pendingFrom_ && length >= pending_.size() &&
                  std::memcmp(data, pending_.data(), pending_.size()) == 0;
        ERR_clear_error();
        const int result = SSL_write(ssl_, pending_.data(), static_cast<int>(pending_.size()));
        const int error = errno;
        if (result <= 0) {
            return outcome(result, error, false);
        }
        const std::size_t finished = pending_.size();
        pending_.clear();
        pendingFrom_ = nullptr;
        if (retried) {
            return Io{Status::Done, finished, 0, {}};
        }
    }
    if (length == 0) {
        return Io{Status::Done, 0, 0, {}};
    }
    const std::size_t take = std::min(length, kRecordSize);
    ERR_clear_error();
    const int result = SSL_write(ssl_, data, static_cast<int>(take));
    const int error = errno;
    if (result > 0) {
        return Io{Status::Done, static_cast<std::size_t>(result), 0, {}};
    }
    Io io = outcome(result, error, false);
    if (io.status == Status::WantWrite || io.status == Status::WantRead) {
        // The record is made and may be on its way in part: it must be
        // finished as it is, whatever the caller writes next.
        const auto *bytes = static_cast<const unsigned char *>(data);
        pending_.assign(bytes, bytes + take);
        pendingFrom_ = data;
    }
    return io;
}

bool Session::buffered() const { return SSL_pending(ssl_) > 0; }

} // namespace tlslink
