// The balancer's agent check (--agent-port): HAProxy connects to this port
// beside its health check and reads one line, which tells it whether to send
// this server new clients. "down" when the upload directory cannot take a
// file: from the first upload whose store failed with an error that says
// the store is gone (the serving processes tell the listener through the
// StoreAlarm's shared page) and while a probe of it (StoreProbe) fails; the
// probe runs every few seconds, and at once after such an upload, in a child
// process of its own, so that a store that hangs (a network file system
// whose volume stalls) never holds up the listener; a probe that has not
// ended within its time counts as failed, and is left to end by itself (no
// second one starts meanwhile, so a hung store holds one process, not one
// per try). A probe that finds the store gone (or the directory removed)
// makes the listener open the directory again by the path it was started in
// (a mount made anew, a directory made again), and the next probe judges it
// there.
//
// While the listener stops (it has closed the service port, its sessions
// still run) it answers the weight "0%": no new client comes. Otherwise
// "up 100%". HAProxy keeps an administrative DRAIN that an agent's "drain"
// set until an agent's "ready" lifts it, and an agent's "ready" lifts an
// operator's "set server ... state drain" too (they are one flag in HAProxy
// 2.6), so a stopping server that said "drain" would stay drained after its
// restart, and one that said "ready" would undo the operator. A weight is
// the agent's own: "up 100%" from the next listener undoes the "0%" of the
// stopping one and leaves the operator's drain and maintenance alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/types.h>

#include "Wire.hpp"
#include "core/ServerOptions.hpp"
#include "core/SharedPages.hpp"
#include "store/StoreAlarm.hpp"
#include "store/UploadDirectory.hpp"

namespace server {

inline constexpr int kProbeEverySeconds = 2;
inline constexpr int kProbeTimeoutSeconds = 3;
// After an upload told of a store that is gone, or a directory opened
// again: soon, but never a probe after probe while uploads keep failing.
inline constexpr std::chrono::milliseconds kProbeSoon{250};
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
    return answer == AgentAnswer::Up ? "up 100%\n" : answer == AgentAnswer::Drain ? "0%\n" : "down\n";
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
    // Told by the serving processes; the count of failures the verdict has
    // taken in, and the count when the running probe started (a probe that
    // passes says nothing of an upload that failed after it began).
    StoreAlarm alarm;
    std::uint64_t alarmsSeen = 0;
    std::uint64_t alarmsAtProbe = 0;
    // Where to open the directory again, and the last thing the log said
    // of that (said once).
    StartDirectory start;
    std::string directoryNote;
};

// Opens the agent port when the options name one; a port that cannot be
// bound ends the program with status 1, as the service port does.
AgentCheck openAgentCheck(const ServerOptions &options);

// Adds the agent's descriptors to the listener's poll; returns how many.
std::size_t watchAgent(const AgentCheck &agent, PollList &watched);
// Milliseconds until the agent has work without any descriptor ready; -1:
// none.
int millisecondsToAgentWork(const AgentCheck &agent);
// Answers the balancer, takes the probe's report and starts the next probe
// when due; `entries` are those watchAgent added.
void tendAgent(AgentCheck &agent, const struct pollfd *entries, bool stopping);

// What a serving process must not keep of the agent.
void leaveAgentCheck(AgentCheck &agent);

// The page a serving process tells of a store that is gone; null without an
// agent port (nobody to tell).
StoreAlarm *storeAlarmOf(AgentCheck &agent);

// Whether the agent port is open.
bool agentListening(const AgentCheck &agent);

} // namespace server
