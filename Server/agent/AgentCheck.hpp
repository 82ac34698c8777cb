// The balancer's agent check (--agent-port): HAProxy connects to this port
// beside its health check and reads one line, "up", "drain" or "down", which
// tells it whether to send this server new clients. "down" when the upload
// directory cannot take a file: a probe of it (StoreProbe) runs every few
// seconds in a child process of its own, so that a store that hangs (a
// network file system whose volume stalls) never holds up the listener; a
// probe that has not ended within its time counts as failed, and is left to
// end by itself (no second one starts meanwhile, so a hung store holds one
// process, not one per try). "drain" while
// the listener stops: it has closed the service port, its sessions still
// run, and no new client should come.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/types.h>

#include "Wire.hpp"
#include "core/ServerOptions.hpp"

namespace server {

inline constexpr int kProbeEverySeconds = 2;
inline constexpr int kProbeTimeoutSeconds = 3;
// Longest a stopping listener stays to answer "drain" while its sessions
// run: a balancer asks about every 2 s, and a restart must not wait long.
inline constexpr int kDrainSeconds = 10;

enum class AgentAnswer { Up, Drain, Down };

constexpr AgentAnswer decideAgentAnswer(bool stopping, bool lastProbeFailed, bool probeOverdue)
{
    if (stopping) {
        return AgentAnswer::Drain;
    }
    return lastProbeFailed || probeOverdue ? AgentAnswer::Down : AgentAnswer::Up;
}

constexpr std::string_view agentLine(AgentAnswer answer)
{
    return answer == AgentAnswer::Up ? "up\n" : answer == AgentAnswer::Drain ? "drain\n" : "down\n";
}

using AgentClock = std::chrono::steady_clock;

struct AgentCheck {
    wire::Fd listener; // invalid: no agent port
    // The running probe: its process and the pipe it reports on.
    pid_t probe = -1;
    wire::Fd probeReport;
    std::string report;
    AgentClock::time_point probeStarted;
    AgentClock::time_point nextProbe;
    bool lastProbeFailed = false;
    std::string lastFailure; // for the log, when the verdict changes
};

// Opens the agent port when the options name one; a port that cannot be
// bound ends the program with status 1, as the service port does.
AgentCheck openAgentCheck(const ServerOptions &options);

// Adds the agent's descriptors to the listener's poll; returns how many.
std::size_t watchAgent(const AgentCheck &agent, std::vector<struct pollfd> &watched);
// Milliseconds until the agent has work without any descriptor ready; -1:
// none.
int millisecondsToAgentWork(const AgentCheck &agent);
// Answers the balancer, takes the probe's report and starts the next probe
// when due; `entries` are those watchAgent added.
void tendAgent(AgentCheck &agent, const struct pollfd *entries, bool stopping);

// What a serving process must not keep of the agent.
void leaveAgentCheck(AgentCheck &agent);

// Whether the agent port is open.
bool agentListening(const AgentCheck &agent);

} // namespace server
