// The client's connection to the server: finding and connecting to it
// within a bound, and every read and write of the connection, each bounded
// in time. Whatever ends the connection is reported here, in one line that
// names what the client was doing, and ends the program with status 1.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Protocol.hpp"
#include "Wire.hpp"

namespace serverlink {

// The longest the client waits for the server without progress: a reply,
// or data the connection takes.
inline constexpr int kSilenceSeconds = 30;
// The longest the whole connect phase takes, over every address tried.
inline constexpr int kConnectSeconds = 20;

using Clock = std::chrono::steady_clock;

// The most a server may send while the client waits for a verdict or its
// greeting: the answers the client waits for are a few hundred bytes.
inline constexpr std::size_t kMaxUnansweredBytes = std::size_t{64} * 1024;

// The connection and the words that begin every line reporting on it:
// "client: localhost port 26386".
struct Link {
    int sock = -1;
    std::string who;
    std::string program; // the name as called, for lines about other things
    // Where a Ctrl-C at the console's terminal shows (interrupts::Watch);
    // -1: none is caught.
    int interrupts = -1;
};

// "NAME: HOST port PORT", the start of every line about the connection.
std::string describeTarget(std::string_view program, std::string_view host);

// Reports a failed system call in the perror form and ends with status 1,
// standard output flushed first so the lines keep their order.
[[noreturn]] void failWith(const char *context);

// What the client is doing on the connection, for the line that reports it
// lost: "waiting for the greeting", "sending the image data" and so on.
struct Activity {
    std::string_view doing;
    bool upload = false;
    // Every byte of the upload's data has been written to the connection.
    bool dataWritten = false;
};

// Looks `host` up for both address families and connects to the service
// port on each address in the order returned, until one connects. Ends the
// program when none does (status 1), when the name does not exist (status
// 2) or when it cannot be looked up now (status 1); a connection reset as
// soon as it was made is reported as lost while doing `next`. `program`
// (the name as called) begins the lines that report it.
wire::Fd connectToServer(const std::string &host, std::string_view program, const Activity &next);

// One read of at most the buffer's size. Returns the bytes read, never 0:
// end of stream, a reset, a failed read, kSilenceSeconds without a byte or
// a Ctrl-C end the program with the line that says so.
std::size_t receive(const Link &link, char (&buf)[proto::kReceiveBufferSize], const Activity &activity);

// The same, waiting no later than `deadline`. With `endIsAnswer` the end
// of the stream returns 0 instead of ending the program.
std::size_t receiveBy(const Link &link, char (&buf)[proto::kReceiveBufferSize], const Activity &activity,
                      Clock::time_point deadline, bool endIsAnswer = false);

// True when the socket has something to read (or an end or error to
// report) within `milliseconds`.
bool readable(int sock, int milliseconds);

// The events among `events` (POLLIN, POLLOUT) that the connection has, or
// gets within `milliseconds`; 0 when none. Nothing when a Ctrl-C came
// first: the caller clears what it drew and calls reportInterrupted.
std::optional<short> watch(const Link &link, short events, int milliseconds);

// Ends the program for a Ctrl-C while `activity`. An upload's connection is
// reset first, so that whatever of its data has not left this host never
// reaches the server, which stores only an upload whose every byte came;
// one line on standard error says what was cancelled. The program then
// ends by SIGINT, as Ctrl-C always ended it.
[[noreturn]] void reportInterrupted(const Link &link, const Activity &activity);

// True when the server has closed the connection, or closes it within
// `milliseconds`, with nothing left unread before the end.
bool closedByServer(int sock, int milliseconds);

// Writes every byte. A failed write ends the program in the perror form; a
// connection that takes nothing for kSilenceSeconds, or a Ctrl-C while it
// waits, ends it with the line that says so.
void sendAll(const Link &link, const void *data, std::size_t length, const Activity &activity);
void sendAll(const Link &link, std::string_view message, const Activity &activity);

// Writes what the connection takes now without waiting; -1 only on a
// failed write (errno set), 0 when it takes nothing at the moment.
long sendSome(int sock, const void *data, std::size_t length);

// Bytes written but not yet acknowledged by the server.
std::size_t unacknowledged(int sock);

// Ends the program with the line for a connection that made no progress
// for kSilenceSeconds.
[[noreturn]] void reportSilence(const Link &link, const Activity &activity);

// Ends the program (status 1) with `what` about the connection, after its
// words: "client: localhost port 26386: what".
[[noreturn]] void reportProblem(const Link &link, std::string_view what);

} // namespace serverlink
