// The service port: the listening sockets the server opens itself when no
// service manager passed it any.
#pragma once

#include <vector>

#include "Wire.hpp"

namespace server {

// The listening sockets on the service port: one IPv6 socket that also
// takes IPv4 connections, or an IPv4 socket alone where the system has no
// IPv6. A failure to create or bind them is reported on standard output and
// ends the program with status 1.
std::vector<wire::Fd> openListeners();

} // namespace server
