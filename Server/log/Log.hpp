// The server's log: its standard output and error, which every process of
// the server writes itself, each line whole in one write that never waits.
// A regular file takes every write at once (the processes share its one
// open file, and the kernel keeps their writes apart); a socket (the
// journal's stream under the unit) is sent to without waiting; a pipe or a
// terminal is written through a descriptor of the server's own, opened
// non-blocking once at the start, so that the shell's or the reader's
// stays as it was. A line of at most 4096 bytes (PIPE_BUF) reaches a pipe
// in one piece, so lines of processes that write at once never mix. A line
// the log cannot take at once is counted, in memory every process shares,
// and the next process that writes says, on a line of its own, how many
// were lost; the listener says so too, within a second, when nobody else
// writes.
//
// Each line of a client's is counted against its source block's share of
// the minute and the whole log's (LogBudget), stamped with the time when
// asked (--log-timestamps), and every line of a connection begins with
// the token of its serving process ("[4242] "), after the stamp, so that
// the fixed texts stay whole. The lines about a new connection are counted
// by the listener as it forks, so that its budget is exact whenever the
// listener looks, and written by the new serving process as its first
// lines, with its token: no line of a connection can come before them, and
// the listener spends no write on them.
//
// The server's own printing (stdio) reaches the log through here too: the
// standard streams are pointed at it, line-buffered, so that the log gets
// whole lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/PeerAddress.hpp"
#include "core/ServerOptions.hpp"
#include "core/SourceBlock.hpp"
#include "log/LogBudget.hpp"
#include "log/LogText.hpp"

namespace server {

enum class LogStream { Out, Err };

// Where one stream's lines go, and how they are written there.
enum class LogOutputKind {
    None,     // /dev/null, or closed: nothing is written
    File,     // a regular file: one write, which never waits for long
    Socket,   // a socket: a send that does not wait
    OwnNonBlocking, // a pipe or terminal, through the server's own non-blocking descriptor
    LookFirst,      // the same where no descriptor of its own could be opened: written only when it polls writable
};

struct LogOutput {
    int fd = -1;
    LogOutputKind kind = LogOutputKind::None;
};

// What the processes share of each stream, beside the budget's accounts.
struct LogStreamState {
    std::atomic<std::uint64_t> lost{0}; // lines not taken since the last notice
    std::atomic<bool> cut{false};       // a line was left half written
};
struct LogSharedState {
    LogStreamState streams[2];
};

// What a process holds of the log: the listener's, and a serving process's
// copy of it from the fork on.
struct LogLinks {
    LogLinks() = default;
    LogLinks(const LogLinks &) = delete;
    LogLinks &operator=(const LogLinks &) = delete;

    bool timestamps = false;
    LogOutput out;
    LogOutput err;
    LogBudget budget{static_cast<LogShares *>(nullptr)};
    LogSharedState *shared = nullptr;
    LogClock::time_point nextSummaries{};

    // A serving process's: its block's account, the verdicts on its lines
    // about the connection (counted by the listener at the fork), and the
    // balancer's end of it; its token, its client, its start, its uploads.
    LogShare *share = nullptr;
    bool announce = false;
    LineVerdict connectionVerdicts[2] = {LineVerdict::LeaveOut, LineVerdict::LeaveOut};
    const PeerAddress *balancer = nullptr;
    // The client's certificate name, as a trusted balancer verified it
    // (empty: none); the bytes stay the listener's, which the serving
    // process keeps a copy of for its life.
    std::string_view certificate;
    char token[kLogTokenSize] = {};
    std::size_t tokenSize = 0;
    char client[INET6_ADDRSTRLEN + 16] = {};
    // The same with its certificate's name, for a client that has one.
    std::string namedClient;
    LogClock::time_point since{};
    int uploadsBegun = 0;
    int uploadsStored = 0;
};

// Sets the log up for this process and every one it starts: finds what the
// standard output and error are, maps the shared accounts, and points the
// standard streams at the log. `links` must stay where it is for the
// process's life.
void startLog(LogLinks &links, const ServerOptions &options);

// The listener, just before the fork of a serving process for `client`
// (of `block`, relayed by `balancer` or not, with the name of the
// certificate a balancer verified or none): the account the process takes
// with it, and its lines about the connection counted against it.
// `announce` is false for a balancer's health check, which has no client
// to name. A client with a certificate is counted under its name's block.
void prepareServingLog(LogLinks &links, const SourceBlock &block, const PeerAddress &client,
                       const PeerAddress *balancer, bool announce, std::string_view certificate = {});

// In the process just forked: its lines are its connection's, and count
// against its block's account; the first say who connected, with the
// client's port, and, for a client relayed by a balancer, the balancer's
// end. Never waits.
void joinLogAsServing(LogLinks &links, const PeerAddress &client);

// The listener, after the fork (`pid`, or -1 when it failed).
void servingLogStarted(LogLinks &links, pid_t pid);

// A line of the listener's about a client of `block` (a refusal, a room
// made), counted against the block's budget; `certificate`: the name of the
// certificate whose block it is, for the summaries. Never waits.
void logAbout(LogLinks &links, const SourceBlock &block, LogStream stream, std::string_view line,
              std::string_view certificate = {});

// A serving process, as it ends: the connection's last line, saying how it
// ended ("quit", "closed by the client", ...).
void logConnectionEnd(std::string_view how);

// A serving process of `block` has ended: each of its lines is counted,
// and its account may be forgotten once it has nothing more to tell.
void logServingEnded(LogLinks &links, const SourceBlock &block);

// The listener's loop: the milliseconds until the log has work (summaries
// due, lost lines to tell), or -1 for none; and that work.
int millisecondsToLogWork(const LogLinks &links);
void tendLog(LogLinks &links);

// The listener, before it ends: everything the budget still holds is told.
void tellLogBeforeTheEnd(LogLinks &links);

} // namespace server
