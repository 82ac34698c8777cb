// The service port: the listening sockets the server opens itself when no
// service manager passed it any.
#pragma once

#include <vector>

#include "Wire.hpp"
#include "core/Network.hpp"

namespace server {

// The listening sockets on the service port. Without `addresses`: one IPv6
// socket that also takes IPv4 connections, or an IPv4 socket alone where
// the system has no IPv6. Otherwise one socket per address, an IPv6 one for
// IPv6 only. A failure to create or bind one is reported on standard output
// in the words the server has always used, then on standard error with the
// port, the address and the system's reason, and ends the program with
// status 1.
std::vector<wire::Fd> openListeners(const std::vector<ListenAddress> &addresses);

} // namespace server
