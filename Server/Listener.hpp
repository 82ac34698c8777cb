// The listener: opens the service port and hands every accepted connection
// to a serving process of its own.
#pragma once

#include "Options.hpp"
#include "Wire.hpp"

namespace server {

// The listening socket on the service port. A failure to create or bind it
// is reported on standard output and ends the program with status 1.
wire::Fd openListener();

[[noreturn]] void acceptForever(wire::Fd &sock_server, const ServerOptions &options);

} // namespace server
