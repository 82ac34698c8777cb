// The client's connection to the server: every read and write of it, each
// bounded in time, in the clear or through the TLS link (TlsLink.hpp), the
// same for every caller. Whatever ends the connection is reported here, in
// one line that names what the client was doing, and ends the program with
// status 1. Finding the server and connecting is ServerConnect.hpp's.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Protocol.hpp"

namespace tlslink {
class Session;
}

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
    // The TLS session over `sock` (--tls); none: the plain link.
    tlslink::Session *tls = nullptr;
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

// One read of at most the buffer's size. Returns the bytes read, never 0:
// end of stream, a reset, a failed read, kSilenceSeconds without a byte or
// a Ctrl-C end the program with the line that says so.
std::size_t receive(const Link &link, char (&buf)[proto::kReceiveBufferSize], const Activity &activity);

// The same, waiting no later than `deadline`. With `endIsAnswer` the end
// of the stream returns 0 instead of ending the program.
std::size_t receiveBy(const Link &link, char (&buf)[proto::kReceiveBufferSize], const Activity &activity,
                      Clock::time_point deadline, bool endIsAnswer = false);

// True when the connection has something to read (or an end or error to
// report) within `milliseconds`; over TLS, data of the server's, not the
// protocol's own messages.
bool readable(const Link &link, int milliseconds);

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
bool closedByServer(const Link &link, int milliseconds);

// Waits for `events` on the socket until the deadline; false when it passed.
bool waitUntil(int sock, short events, Clock::time_point deadline);

// Writes every byte. A failed write ends the program in the perror form; a
// connection that takes nothing for kSilenceSeconds, or a Ctrl-C while it
// waits, ends it with the line that says so.
void sendAll(const Link &link, const void *data, std::size_t length, const Activity &activity);
void sendAll(const Link &link, std::string_view message, const Activity &activity);

// Writes what the connection takes now without waiting; -1 only on a
// failed write (errno set), 0 when it takes nothing at the moment.
long sendSome(const Link &link, const void *data, std::size_t length);

// Bytes written but not yet acknowledged by the server.
std::size_t unacknowledged(int sock);

// Ends the program with the line for a connection that made no progress
// for kSilenceSeconds.
[[noreturn]] void reportSilence(const Link &link, const Activity &activity);

// Ends the program (status 1) with `what` about the connection, after its
// words: "client: localhost port 26386: what".
[[noreturn]] void reportProblem(const Link &link, std::string_view what);
// The same before there is a link, after the words `who`.
[[noreturn]] void reportAs(const std::string &who, std::string_view what);

} // namespace serverlink
