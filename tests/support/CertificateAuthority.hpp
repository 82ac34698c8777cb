// A small certificate authority made with openssl as deploy/tls.md makes
// one, in a directory of the caller's: its key and certificate, keys and
// certificates it issues to clients and to the balancer, revocations and
// the list of them. Shared by the TLS test and the benchmark's TLS row;
// every failure of openssl is thrown with what it said.
#pragma once

#include <string>
#include <vector>

namespace certificates {

// Where the program is installed; the callers skip without it.
inline constexpr const char *kOpenssl = "/usr/bin/openssl";

class Authority {
public:
    // `name`: the authority's own common name; `serverNames`: the names and
    // addresses of the certificates of its "server" kind, as openssl writes
    // them ("DNS:upload.test, IP:192.0.2.10").
    Authority(std::string dir, const std::string &name, const std::string &serverNames);

    // A key and a certificate signed by the authority for `commonName`, of
    // `kind` "client" or "server": file(NAME + ".key") and file(NAME + ".pem").
    void issue(const std::string &commonName, const std::string &kind);
    void revoke(const std::string &commonName);
    // The list of the certificates revoked so far, signed by the authority.
    void writeRevocationList(const std::string &path);

    // The authority's certificate is file("ca.pem").
    [[nodiscard]] std::string file(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

} // namespace certificates
