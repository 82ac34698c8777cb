// The words of a TLS failure, for the one line the client ends with: what
// went wrong with the server's certificate, or what the server's alert says
// of the client's. Pure: the TLS link passes in the library's codes and its
// own short texts, so the words can be tested without a handshake.
#pragma once

#include <string>
#include <string_view>

namespace tlswords {

// The server's certificate failed verification with `code` (an X509_V_ERR_
// value) and the library's `text` for it; `host` is the name or address
// the certificate was checked against.
std::string serverCertificate(long code, std::string_view text, std::string_view host);

// The server ended the session with alert `alert` (its number on the wire)
// and the library's `text` for it; `certificateGiven` tells whether the
// client offered a certificate of its own.
std::string alertFromServer(int alert, std::string_view text, bool certificateGiven);

} // namespace tlswords
