// Reaching the server: its name looked up, a connection made within a
// bound, and with --tls the TLS session over it. Each failure is one line
// that names the host and why, and ends the program.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ClientLogic.hpp"
#include "ServerLink.hpp"
#include "TlsLink.hpp"
#include "Wire.hpp"

namespace serverlink {

// Looks `host` up for both address families and connects to the service
// port on each address in the order returned, until one connects. Ends the
// program when none does (status 1), when the name does not exist (status
// 2) or when it cannot be looked up now (status 1); a connection reset as
// soon as it was made is reported as lost while doing `next`. `program`
// (the name as called) begins the lines that report it.
wire::Fd connectToServer(const std::string &host, std::string_view program, const Activity &next);

// The TLS settings of --tls, made before connecting: a file that cannot be
// used ends the program (status 1) with the line after `who`. Off without
// --tls.
tlslink::Context prepareTls(const client::TlsOptions &options, const std::string &who);

// The TLS handshake over the connected socket, within kConnectSeconds; none
// when `context` is off. A server whose certificate fails, that refuses the
// client's, that does not answer in TLS or goes away ends the program
// (status 1) with one line after `who` that says which; a reset is reported
// as lost while doing `next`.
std::unique_ptr<tlslink::Session> startTls(const tlslink::Context &context, int sock, const std::string &host,
                                           const std::string &who, const Activity &next);

} // namespace serverlink
