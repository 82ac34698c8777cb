// The server's log writer. One process of its own, started before the port
// is opened, is the only one that writes to the server's standard output and
// error: the listener and every serving process hand it their lines over
// local sockets, and it counts each line against the budget of the client's
// source block (LogBudget), stamps it with the time when asked
// (--log-timestamps), and writes it without waiting more than a few
// milliseconds on a log that takes nothing. The listener never waits for the
// log at all: a line it cannot hand over is counted and told later.
//
// The writer knows whose a line is: a serving process says its block once,
// as it starts, and the kernel names the sending process of every message;
// the listener names the block on each line it writes about a client. Lines
// of no client (start, stop, the listener's failures) have no budget. The
// writer ends when the last process that writes to it has ended.
#pragma once

#include <chrono>
#include <string_view>

#include <sys/types.h>

#include "Wire.hpp"
#include "core/ServerOptions.hpp"
#include "core/SourceBlock.hpp"

namespace server {

// What the listener holds of the log.
struct LogLinks {
    // Whether a writer runs; without one every line is written directly.
    bool writer = false;
    // Which of standard output and error go through it: one that is
    // /dev/null stays so, in every process.
    bool out = false;
    bool err = false;
    // The ends a serving process takes as its standard output and error.
    wire::Fd servingOut;
    wire::Fd servingErr;
    // The listener's lines the log could not take, told with its next one.
    unsigned long lost = 0;
};

// Starts the writer and points this process's standard output and error at
// it. Where that cannot be done the server logs directly, as before, and
// says so on standard error.
LogLinks startLogWriter(const ServerOptions &options);

// In a process just forked to serve a client of `block`: its standard
// output and error go to the writer's serving ends, and its lines count
// against the block's budget.
void joinLogAsServing(LogLinks &links, const SourceBlock &block);

enum class LogStream { Out, Err };

// A line of the listener's about a client of `block` (a connection, a
// refusal), counted against the block's budget. Never waits.
void logAbout(LogLinks &links, const SourceBlock &block, LogStream stream, std::string_view line);

// Waits, at most `limit`, until the writer has written every line handed
// to it on this process's standard output and error. A serving process
// waits so as it starts and before each reply, so that the listener's line
// comes before its own and what it logged about a step is in the log when
// the client sees the reply to that step; the writer is never slow for
// long, and a log that takes nothing makes it leave lines out at once.
void waitUntilLogged(std::chrono::microseconds limit);
inline constexpr std::chrono::milliseconds kLoggedBeforeFirstLine{20};
inline constexpr std::chrono::milliseconds kLoggedBeforeReply{5};

// Waits a moment, at most 0.2 s, until the writer has taken every line the
// listener handed over; for an end that skips the exit handlers. (exit()
// waits so by itself.)
void waitForLogWriter(const LogLinks &links);

// The serving process `pid` has ended: the writer forgets it.
void logServingEnded(LogLinks &links, pid_t pid);

} // namespace server
