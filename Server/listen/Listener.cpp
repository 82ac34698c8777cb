#include "listen/Listener.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Protocol.hpp"
#include "listen/ListenerSignals.hpp"
#include "listen/ListenerState.hpp"
#include "listen/NetworkLimit.hpp"
#include "listen/RefusalLines.hpp"
#include "listen/ServingFork.hpp"
#include "session/Session.hpp"
#include "store/InterruptedStore.hpp"

namespace server {
namespace {

// The loop waits in poll; an accept must then never wait on one socket
// (for a connection that was reset in the meantime) while another has
// clients queued, or while a signal is pending.
void acceptWithoutWaiting(int sock)
{
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        std::perror("fcntl O_NONBLOCK");
    }
}

// Running out of descriptors or memory makes accept fail at once until some
// serving process ends; a short pause keeps the listener from spinning.
void pauseWhenOutOfResources(int acceptError)
{
    constexpr useconds_t kPauseMicroseconds = 100 * 1000;
    if (acceptError == EMFILE || acceptError == ENFILE || acceptError == ENOBUFS ||
        acceptError == ENOMEM) {
        (void)::usleep(kPauseMicroseconds);
    }
}

// The client hears why it is not served, in place of the greeting; the
// send cannot wait, since a fresh connection has room for one line.
void sendBusyLine(int sock)
{
    (void)::send(sock, kBusyLine.data(), kBusyLine.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// What a serving process must not keep of the listener: its sockets, its
// signal descriptor, the connections still waiting for their PROXY header
// and its way of taking signals. A serving process ends on SIGTERM or
// SIGINT, as any process does.
void leaveTheListener(ListenerState &state)
{
    state.listeners.clear();
    state.signals.reset();
    leaveWaitingConnections(state.intake);
    leaveAgentCheck(state.agent);
    const sigset_t set = watchedSignals();
    (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Tells the refused client why in place of the greeting, and the log the
// cap it met; the connection closes with the caller's holder. A refusal for
// the network's cap counts against the network: its blocks are many, and
// each would have a first line of its own.
void refuse(ListenerState &state, Admission verdict, int sock, const PeerAddress &peer, const PlaceKeys &keys)
{
    char stack[256];
    const LineRoom line(stack, sizeof stack, keys.certificate.empty() ? 0 : 1);
    formatRefusal(verdict, peer, keys, state.limits, line.data(), line.size());
    const SourceBlock &charged = verdict == Admission::NetworkHasItsShare ? keys.network : keys.block;
    logAbout(state.log, charged, LogStream::Out, {line.data(), std::strlen(line.data())}, keys.certificate);
    sendBusyLine(sock);
}

// Refused by a cap, unless a serving process that has ended since the last
// SIGCHLD was read frees its place now: only those that still run count.
Admission admissionOf(ListenerState &state, const PlaceKeys &keys)
{
    const std::size_t waiting = state.intake.waiting.size();
    Admission verdict = decideAdmission(state.table, waiting, keys, state.limits);
    if (verdict != Admission::Admit) {
        reapEndedServingProcesses(state.table, state.board, state.log);
        verdict = decideAdmission(state.table, waiting, keys, state.limits);
    }
    return verdict;
}

std::int64_t yieldAfterMs(const ListenerState &state)
{
    return std::int64_t{state.options.yieldAfterSeconds} * 1000;
}

// A full server ends the quietest connection of the largest block of the
// network holding the most places, when the newcomer's holds fewer and that
// connection has been quiet long enough; false when it may not.
bool makeRoom(ListenerState &state, const PeerAddress &peer, const PlaceKeys &keys)
{
    lookAtBoard(state.board, state.table);
    const auto room = connectionToEnd(state.table, keys.block, keys.network, activityClockMs(),
                                      YieldRules{state.limits, yieldAfterMs(state)});
    if (!room) {
        return false;
    }
    LiveConnection &ended = state.table[room->index];
    if (!askToEnd(state.board, ended)) {
        return false;
    }
    ended.ending = true;
    char stack[512];
    const LineRoom line(stack, sizeof stack, (ended.certificate.empty() ? 0 : 3) + (keys.certificate.empty() ? 0 : 1));
    formatRoomMade(ended, *room, activityClockMs() - ended.lastActiveMs, peer, line.data(), line.size(),
                   keys.certificate);
    // Counted against the block that held the most: its places are what
    // made the room.
    logAbout(state.log, ended.block, LogStream::Out, {line.data(), std::strlen(line.data())}, ended.certificate);
    return true;
}

// A connection from `peer` (the client itself, or the one a balancer's
// header names, relayed by `balancer`) gets a serving process of its own.
// `announce` is false for a balancer's health check, which has no client to
// name. `greet`: the listener greets the client itself as soon as its fork
// returns, so that the client waits for no serving process to be scheduled;
// it does so for the first connection of a wake-up, and leaves the rest of
// a burst to their serving processes, so that it can take the next sooner.
void admitAndServe(ListenerState &state, wire::Fd sock_client, const PeerAddress &peer, bool announce,
                   const PeerAddress *balancer = nullptr, bool greet = true, std::string_view certificate = {})
{
    const PlaceKeys keys = placeKeysOf(peer, certificate, state.prefixes);
    Admission verdict = admissionOf(state, keys);
    if (verdict == Admission::AllConnectionsTaken && makeRoom(state, peer, keys)) {
        verdict = admissionOf(state, keys);
    }
    if (verdict != Admission::Admit) {
        refuse(state, verdict, sock_client.get(), peer, keys);
        return;
    }
    const int slot = state.board.take(sock_client.get());
    prepareServingLog(state.log, keys.block, peer, balancer, announce, certificate);
    const pid_t pid = forkServingProcess();
    if (pid < 0) {
        servingLogStarted(state.log, pid);
        std::perror("fork");
        state.board.release(slot);
        logForkRefusal(state, peer, keys);
        sendBusyLine(sock_client.get());
        return;
    }
    if (pid == 0) {
        // The listener's sockets belong to the parent; a child holding them
        // would keep the port bound after the listener is gone.
        StoreAlarm *const storeAlarm = storeAlarmOf(state.agent);
        leaveTheListener(state);
        joinLogAsServing(state.log, peer);
        serveConnection(std::move(sock_client), state.options, ConnectionLog{peer.text, certificate, {}, 0},
                        state.board.slot(slot), storeAlarm);
    }
    servingLogStarted(state.log, pid);
    if (greet) {
        greetFromListener(state.board.slot(slot), sock_client.get(), proto::kGreeting);
    }
    recordConnectionUnder(state.table, pid, peer, keys, slot);
    // The parent's copy of the connection closes here.
}

// A full server can make room only once the header names the client's
// block; until then a few connections may wait beyond the cap, as long as
// some connection could be ended for them now.
bool mayWaitForRoom(ListenerState &state)
{
    constexpr std::size_t kWaitingBeyondTheCap = 16;
    const std::size_t places = placesHeld(state.table) + state.intake.waiting.size();
    const auto cap = static_cast<std::size_t>(state.limits.maxConnections);
    if (state.limits.maxConnections <= 0 || places >= cap + kWaitingBeyondTheCap) {
        return false;
    }
    lookAtBoard(state.board, state.table);
    return anyMayYield(state.table, activityClockMs(), yieldAfterMs(state));
}

// A balancer's connection waits for its header before anything is decided
// for the client behind it; while it waits it holds a place of the cap on
// all connections.
void holdForHeader(ListenerState &state, wire::Fd sock_client, const PeerAddress &balancer)
{
    Admission verdict = decideWaiting(state.table, state.intake.waiting.size(), state.limits);
    if (verdict != Admission::Admit) {
        reapEndedServingProcesses(state.table, state.board, state.log);
        verdict = decideWaiting(state.table, state.intake.waiting.size(), state.limits);
    }
    if (verdict != Admission::Admit && !mayWaitForRoom(state)) {
        refuse(state, verdict, sock_client.get(), balancer, placeKeysOf(balancer, {}, state.prefixes));
        return;
    }
    if (!roomToWait(state.intake, sock_client, balancer)) {
        sendBusyLine(sock_client.get());
        return;
    }
    startWaiting(state.intake, std::move(sock_client), balancer);
}

// False when nothing more is queued (or accept failed).
bool acceptOne(int sock_server, ListenerState &state, bool greet)
{
    struct sockaddr_storage their_addr{};
    socklen_t sin_size = sizeof their_addr;
    wire::Fd sock_client{::accept(sock_server, reinterpret_cast<struct sockaddr *>(&their_addr), &sin_size)};
    if (!sock_client.valid()) {
        const int acceptError = errno;
        // Nothing queued after all: another listener took it, or it was
        // gone before the accept.
        if (acceptError != EAGAIN && acceptError != EWOULDBLOCK) {
            std::perror("accept");
            pauseWhenOutOfResources(acceptError);
        }
        return false;
    }
    PeerAddress peer;
    if (!peerAddressOf(their_addr, peer)) {
        std::perror("inet_ntop");
    }
    if (fromTrustedBalancer(peer, state.options)) {
        holdForHeader(state, std::move(sock_client), peer);
    } else if (state.options.requireClientCertificate) {
        refuseUncertified(state, peer, nullptr, "not from a trusted balancer");
    } else {
        admitAndServe(state, std::move(sock_client), peer, true, nullptr, greet);
    }
    return true;
}

// A connection whose header is in: served as the client the header names,
// and under its certificate's name where the balancer verified one; with
// --require-client-certificate only then (or for the balancer's own health
// check).
void serveProxied(ListenerState &state, ProxiedConnection &proxied, bool greet)
{
    if (state.options.requireClientCertificate && proxied.announce && !proxied.tls.certificateVerified) {
        refuseUncertified(state, proxied.client, &proxied.balancer, certificateFault(proxied.tls));
        return;
    }
    admitAndServe(state, std::move(proxied.sock), proxied.client, proxied.announce, &proxied.balancer, greet,
                  verifiedName(proxied.tls));
}

// The sweep of temporaries left by ended processes, in a process of its own,
// so that a store that hangs never holds the listener.
void sweepAside(ListenerState &state)
{
    if (::fork() == 0) {
        leaveTheListener(state);
        sweepDeadTemporaries();
        (void)std::fflush(stdout);
        std::_Exit(0);
    }
}

// Reads the pending signals; returns only when none asks to stop.
void takeSignals(ListenerState &state)
{
    // A few at a time: a larger buffer would reach into one more page of
    // the stack, copied anew after every fork.
    struct signalfd_siginfo infos[4] = {};
    ssize_t n = 0;
    do {
        n = ::read(state.signals.get(), infos, sizeof infos);
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof infos[0]); ++i) {
            if (infos[i].ssi_signo == SIGTERM) {
                stopOnTerminate(state);
            }
            if (infos[i].ssi_signo == SIGINT) {
                stopOnInterrupt(state);
            }
        }
        // SIGCHLD: the caller reaps every ended serving process.
    } while (n == static_cast<ssize_t>(sizeof infos));
}

} // namespace

// Serving processes whose end has been reported leave the table; none is
// left as a zombie.
void reapEndedServingProcesses(ConnectionTable &table, ActivityBoard &board, LogLinks &log)
{
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            return;
        }
        const auto found = std::find_if(table.begin(), table.end(),
                                        [pid](const LiveConnection &live) { return live.pid == pid; });
        if (found != table.end()) {
            board.release(found->slot);
            // Its lines are all written and counted: its block's account
            // may go once it has nothing more to tell.
            logServingEnded(log, found->block);
        }
        (void)forgetConnection(table, pid);
    }
}

[[noreturn]] void acceptUntilStopped(std::vector<wire::Fd> &listeners, wire::Fd &signals,
                                     const ServerOptions &options, LogLinks &log)
{
    // Room for every place, and for as many again being ended to make room.
    const std::size_t slots =
        options.maxConnections > 0 ? 2 * static_cast<std::size_t>(options.maxConnections) : 0;
    ListenerState state{listeners,
                        signals,
                        options,
                        log,
                        AdmissionLimits{options.maxConnections, options.maxPerAddress, options.maxPerNetwork},
                        PlacePrefixes{options.sourcePrefix, options.networkPrefix},
                        {},
                        openProxyIntake(options),
                        ActivityBoard{slots},
                        openAgentCheck(options)};
    PollList watched;
    watched.push_back({signals.get(), POLLIN, 0});
    for (const wire::Fd &listener : listeners) {
        acceptWithoutWaiting(listener.get());
        watched.push_back({listener.get(), POLLIN, 0});
    }
    // Behind the listening sockets: the connections waiting for their
    // PROXY header, none unless a balancer is trusted.
    const std::size_t sockets = watched.size();
    auto nextSweep = std::chrono::steady_clock::now() + kSweepInterval;
    for (;;) {
        watched.resize(sockets);
        watchWaiting(state.intake, watched);
        const std::size_t agentAt = watched.size();
        (void)watchAgent(state.agent, watched);
        // The soonest of the sweep, a header's deadline and the agent's next
        // probe; -1 from the last two means none is due.
        int timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
            0, std::chrono::ceil<std::chrono::milliseconds>(nextSweep - std::chrono::steady_clock::now()).count()));
        for (const int due : {millisecondsToNextDeadline(state.intake), millisecondsToAgentWork(state.agent),
                              millisecondsToLogWork(state.log)}) {
            if (due >= 0) {
                timeout = std::min(timeout, due);
            }
        }
        if (::poll(watched.data(), watched.size(), timeout) < 0) {
            if (errno != EINTR) {
                std::perror("poll");
                std::exit(1);
            }
            continue;
        }
        tendLog(state.log);
        if (std::chrono::steady_clock::now() >= nextSweep) {
            sweepAside(state);
            nextSweep = std::chrono::steady_clock::now() + kSweepInterval;
        }
        // A stop wins over connections waiting at the same moment: they
        // stay queued for the next listener.
        if (watched[0].revents != 0) {
            takeSignals(state);
            reapEndedServingProcesses(state.table, state.board, state.log);
        }
        // Before any new one joins them, while the poll's entries still
        // match the connections waiting.
        if (!state.intake.waiting.empty()) {
            bool first = true;
            for (ProxiedConnection &proxied : takeHeaders(state.intake, watched.data() + sockets)) {
                serveProxied(state, proxied, first);
                first = false;
            }
        }
        tendAgent(state.agent, watched.data() + agentAt, false);
        // A burst is taken a few at a time between looks at the signals.
        constexpr int kAcceptsPerWake = 8;
        for (std::size_t i = 1; i < sockets; ++i) {
            for (int taken = 0; watched[i].revents != 0 && taken < kAcceptsPerWake; ++taken) {
                if (!acceptOne(watched[i].fd, state, taken == 0)) {
                    break;
                }
            }
        }
    }
}

} // namespace server
