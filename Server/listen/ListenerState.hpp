// What the listener holds while it accepts, shared by its rooms: the accept
// loop (Listener.cpp) and its stop (ListenerStop.cpp).
#pragma once

#include <vector>

#include "Wire.hpp"
#include "agent/AgentCheck.hpp"
#include "core/ServerOptions.hpp"
#include "listen/ActivityBoard.hpp"
#include "listen/Admission.hpp"
#include "log/Log.hpp"
#include "proxy/ProxyIntake.hpp"

namespace server {

struct ListenerState {
    std::vector<wire::Fd> &listeners;
    wire::Fd &signals;
    const ServerOptions &options;
    LogLinks &log;
    AdmissionLimits limits;
    PlacePrefixes prefixes;
    ConnectionTable table;
    ProxyIntake intake;
    ActivityBoard board;
    AgentCheck agent;
};

// Serving processes whose end has been reported leave the table; none is
// left as a zombie.
void reapEndedServingProcesses(ConnectionTable &table, ActivityBoard &board, LogLinks &log);

// SIGTERM: the listener closes its listening sockets and ends with status
// 0; its serving processes finish their sessions. With an agent port it
// first answers the balancer "drain" while they run, for a while.
[[noreturn]] void stopOnTerminate(ListenerState &state);

// SIGINT: the same, and it ends every serving process it started at once
// (SIGTERM to each), then ends by SIGINT itself.
[[noreturn]] void stopOnInterrupt(ListenerState &state);

} // namespace server
