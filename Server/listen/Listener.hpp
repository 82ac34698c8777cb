// The listener: accepts on the service port (its own sockets, or those a
// service manager passed), hands every admitted connection to a serving
// process of its own, and stops on a signal.
#pragma once

#include <vector>

#include "Wire.hpp"
#include "core/ServerOptions.hpp"
#include "listen/ListenerSignals.hpp"
#include "log/Log.hpp"

namespace server {

// Accepts on every listening socket until a signal stops the listener; a
// connection from a balancer the options trust is served only once its
// PROXY header is in, as its client's:
//   SIGTERM  it closes its listening sockets and ends with status 0; the
//            serving processes finish their sessions;
//   SIGINT   the same, and it ends every serving process it started at once
//            (SIGTERM to each), then ends by SIGINT itself.
// Its lines about clients, and those of its serving processes, go to the
// log's writer through `log`.
[[noreturn]] void acceptUntilStopped(std::vector<wire::Fd> &listeners, wire::Fd &signals,
                                     const ServerOptions &options, LogLinks &log);

} // namespace server
