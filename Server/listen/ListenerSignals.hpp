// The signals the listener reads from a descriptor instead of taking them
// as they come: SIGTERM, SIGINT and the end of a serving process.
#pragma once

#include <csignal>

#include "Wire.hpp"

namespace server {

// The set read from the descriptor; a serving process unblocks it again.
sigset_t watchedSignals();

// From here on SIGTERM, SIGINT and the end of a serving process are read
// from the returned descriptor, between waits for connections, so a stop
// never cuts an accept or a fork in half.
wire::Fd watchSignals();

} // namespace server
