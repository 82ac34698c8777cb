// A serving process: greets its client, answers console lines and receives
// uploads until the connection ends, then ends the process.
#pragma once

#include "Options.hpp"
#include "Wire.hpp"

namespace server {

[[noreturn]] void serveConnection(wire::Fd sock_client, const ServerOptions &options);

} // namespace server
