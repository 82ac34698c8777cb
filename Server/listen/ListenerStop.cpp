// How the listener stops: on SIGTERM its sessions finish (and a balancer
// with an agent check hears "drain" meanwhile), on SIGINT they end at once.
#include "listen/ListenerState.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include "listen/Manager.hpp"

namespace server {
namespace {

// A stopping listener with an agent port tells the balancer to send no new
// client until its serving processes have ended (forgotten in `table` as
// they end), kDrainSeconds have passed or a signal asks it to stop at once;
// the log says which of the first two ended the wait. Returns the signal
// that did (SIGTERM or SIGINT), or 0. Without an agent port it returns at
// once.
int drainForTheBalancer(AgentCheck &agent, ConnectionTable &table, int signals)
{
    if (!agentListening(agent)) {
        return 0;
    }
    const AgentClock::time_point end = AgentClock::now() + std::chrono::seconds(kDrainSeconds);
    for (;;) {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) {
                break;
            }
            (void)forgetConnection(table, pid);
        }
        const AgentClock::time_point now = AgentClock::now();
        if (table.empty()) {
            std::printf("server: every session has ended; the listener ends\n");
            return 0;
        }
        if (now >= end) {
            std::printf("server: sessions still in progress after %d s: %zu; they go on without the listener\n",
                        kDrainSeconds, table.size());
            return 0;
        }
        PollList watched{{signals, POLLIN, 0}};
        const std::size_t first = watched.size();
        (void)watchAgent(agent, watched);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        if (::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left + 1, 1000))) < 0 &&
            errno != EINTR) {
            return 0;
        }
        if (watched[0].revents != 0) {
            struct signalfd_siginfo infos[16] = {};
            const ssize_t n = ::read(signals, infos, sizeof infos);
            for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof infos[0]); ++i) {
                if (infos[i].ssi_signo == SIGTERM || infos[i].ssi_signo == SIGINT) {
                    return static_cast<int>(infos[i].ssi_signo);
                }
            }
        }
        tendAgent(agent, watched.data() + first, true);
    }
}

// Connections still queued stay with the socket: a listener started on the
// same passed socket accepts them.
void stopAccepting(ListenerState &state)
{
    tellManager(ManagerNews::Stopping);
    state.listeners.clear();
    reapEndedServingProcesses(state.table, state.board, state.log);
}

} // namespace

[[noreturn]] void stopOnTerminate(ListenerState &state)
{
    stopAccepting(state);
    std::printf("server: SIGTERM: no longer accepting connections; sessions still in progress: %zu\n",
                state.table.size());
    // A balancer asking meanwhile hears that no new client should come (only
    // with --agent-port).
    (void)std::fflush(stdout);
    if (drainForTheBalancer(state.agent, state.table, state.signals.get()) == SIGINT) {
        stopOnInterrupt(state);
    }
    reapEndedServingProcesses(state.table, state.board, state.log);
    tellLogBeforeTheEnd(state.log);
    std::exit(0);
}

[[noreturn]] void stopOnInterrupt(ListenerState &state)
{
    stopAccepting(state);
    for (const LiveConnection &live : state.table) {
        // Each one is a child not yet waited for, so its id is still its own.
        (void)::kill(live.pid, SIGTERM);
    }
    std::printf("server: SIGINT: no longer accepting connections; ending sessions in progress: %zu\n",
                state.table.size());
    (void)std::fflush(stdout);
    tellLogBeforeTheEnd(state.log);
    // Ends as an interrupted program does, so a shell or a manager sees the
    // signal.
    (void)::signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    (void)::sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    (void)::raise(SIGINT);
    std::_Exit(128 + SIGINT);
}


} // namespace server
