// Text for the operator's log. What a client sent reaches the log only
// through here: on a line of its own behind a fixed label, its printable
// characters unchanged and every other byte spelt out, so that no client can
// end a line, begin a line that reads as the server's own, or send the
// operator's terminal a control sequence. And what one connection adds of its
// own text is capped, so that no client can fill the disk through the log.
// Pure: bytes in, text out; the serving process writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// A write of up to this many bytes reaches a pipe in one piece (PIPE_BUF),
// so the lines of serving processes that share one log never mix.
inline constexpr std::size_t kMaxLogLine = 4096;
// What goes before a line's text: the time stamp (with --log-timestamps)
// and the token of its connection, "[4194304] " at the longest.
inline constexpr std::size_t kLogPrefixRoom = 40;
// The longest text of a line, so that the whole line is one piece.
inline constexpr std::size_t kMaxLogText = kMaxLogLine - kLogPrefixRoom;

// The bytes as log text: printable ASCII (space to '~') stays as it is, the
// backslash doubled; NUL, tab, newline and carriage return become \0 \t \n
// \r, and every other byte \xHH (two lower-case hex digits). One newline at
// the very end is the line's own end and is left out, so "hello\n" shows as
// hello. The result is printable ASCII only, and each escape starts with a
// backslash that no client byte shows as.
std::string escapeClientBytes(std::string_view bytes);

// Ends a text that was cut to fit its line. A backslash followed by a dot
// never comes from a client's bytes, so a client cannot fake it.
inline constexpr std::string_view kCutMark = "\\...";

// One log line of client text: `label`, the escaped bytes, a newline, in all
// at most kMaxLogText bytes. Text that does not fit is cut after its last
// whole escape and ends in kCutMark. `label` must be short (a few words).
std::string clientTextLine(std::string_view label, std::string_view bytes);

// The labels of the lines that carry client text.
inline constexpr std::string_view kUnknownLineLabel = "unknown command: ";
inline constexpr std::string_view kUploadNameLabel = "upload name: ";

// The lines of the serving process's own events, texts as operators have
// always searched for them.
inline constexpr std::string_view kQuitLines =
    "Server get quit sgnl. Closing Connection to client\nEnding connection.\n";
inline constexpr std::string_view kMetadataLine = "Getting metadata for image transmittion\n";
inline constexpr std::string_view kLessBytesLine = "less image bytes then expected\n";
inline constexpr std::string_view kStoredLine = "Imagetransmittion ended succesfully up!\n";

// Bytes of lines with client text (label and newline included) that one
// connection may add to the log: far more than an interactive user types,
// far less than a flood.
inline constexpr std::size_t kClientTextAllowance = std::size_t{64} * 1024;

// What one connection has added so far.
struct ClientTextAllowance {
    std::size_t used = 0;
    bool spent = false;
};

enum class ClientTextVerdict {
    Show,      // write the line
    CapNotice, // the first line past the cap: say instead that no more is shown
    Hide,      // the cap was reached before
};

// Counts a line of `lineLength` bytes against the allowance. A line that
// would take the total past kClientTextAllowance is not shown, and neither is
// any later line, however short.
ClientTextVerdict admitClientText(ClientTextAllowance &allowance, std::size_t lineLength);

// The one line that says that further text from the connection's address is
// not shown.
std::string capNoticeLine(std::string_view peerAddress, std::string_view certificate = {});

// ---- who the client is ----
//
// A client whose certificate a trusted balancer verified is named with its
// certificate's common name beside its address, "2001:db8::7 cert alice",
// on every line that names the client; before its port where the line has
// one, "2001:db8::7 cert alice port 5000". The name is one word: its
// printable ASCII stays as it is, but for the space, the comma, the colon
// and the backslash, which the lines around it use (the backslash doubled,
// the others \xHH); every other byte as escapeClientBytes spells it. So a
// name ends at the first space, comma, colon or end of line, and no name can
// pass for another or for more of the line.

// What a certificate name of at most 256 bytes (the most a balancer's
// header may carry) takes escaped, with " cert " before it.
inline constexpr std::size_t kMaxCertificateText = 6 + 4 * 256;

// " cert NAME", or nothing for no name, into `out` (room for `size` bytes,
// without the heap, and NUL-terminated when there is room); its length,
// cut to the room after the last whole escape. With `out` null nothing is
// written and the length is that of the whole text.
std::size_t formatCertificate(char *out, std::size_t size, std::string_view name);

// The same as a string: " cert alice", or empty (without the heap) for no
// name.
std::string certificateText(std::string_view name);

// A certificate's name as a source the log's summaries name: "cert alice".
std::string certificateSource(std::string_view name);

// Room to compose a line that names clients: the caller's buffer on the
// stack while no certificate's name is among them (every plain
// connection's line), the heap for `names` names of up to
// kMaxCertificateText each, which only a balancer's clients have.
class LineRoom {
public:
    LineRoom(char *stack, std::size_t stackSize, std::size_t names);
    [[nodiscard]] char *data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    std::string heap_;
    char *data_;
    std::size_t size_;
};

// The client as a line names it: its address, and its certificate's name
// when it has one: "192.0.2.7", "192.0.2.7 cert alice".
std::string clientName(std::string_view peerAddress, std::string_view certificate = {});

// What names the client on a line the server composes about its
// connection: ", from 192.0.2.7", ", from 192.0.2.7 cert alice".
std::string fromClient(std::string_view peerAddress, std::string_view certificate = {});

// The line after an upload's fixed result line: the name it was stored
// under (escaped, as every client byte is), its size and the client, so that
// two uploads at once can be told apart. "stored holiday.jpg, 1234 bytes,
// from 2001:db8::7", or "not stored ..." for one that ended without a file.
std::string uploadResultLine(bool stored, std::string_view name, std::int64_t size,
                             std::string_view peerAddress, std::string_view certificate = {});

// The time stamp before every line with --log-timestamps: RFC 3339 in UTC
// to the millisecond and a space, "2026-12-26T05:43:07.123Z ", from the
// seconds and nanoseconds since the epoch.
std::string logTimestamp(std::int64_t seconds, long nanoseconds);
inline constexpr std::size_t kLogTimestampSize = 25;
// The same into `out`, without the heap; its length.
std::size_t formatLogTimestamp(char (&out)[kLogTimestampSize + 1], std::int64_t seconds, long nanoseconds);

// What begins every line of one connection, after the time stamp: the
// serving process's id, "[4242] ", as an operator greps for it. Its length.
inline constexpr std::size_t kLogTokenSize = 24;
std::size_t formatLogToken(char (&out)[kLogTokenSize], long pid);

// How the client is named with its port, "192.0.2.7 port 33770" or
// "192.0.2.7 cert alice port 33770", into `out` (without the heap); its
// length.
std::size_t formatClient(char *out, std::size_t size, std::string_view peerAddress, unsigned port,
                         std::string_view certificate = {});

// The client with its port and, behind a balancer, the balancer's end of
// the relayed connection: "192.0.2.7 port 51234, relayed by 127.0.0.1 port
// 40022" (as formatClient, for an empty `balancer` alone).
struct RelayedClient {
    std::string_view address;
    unsigned port = 0;
    std::string_view balancer;
    unsigned balancerPort = 0;
    std::string_view certificate;
};
std::size_t formatRelayedClient(char *out, std::size_t size, const RelayedClient &client);

// The line beside the listener's "got connection" line: the client with its
// port (and its certificate's name), and behind a balancer the balancer's
// end of the relayed connection too, so that a balancer's log line can be matched with the server's:
// "server: connection from 192.0.2.7 port 33770\n", or "... port 51234,
// relayed by 127.0.0.1 port 40022\n". Into `out` (without the heap, as the
// listener writes it for every connection); its length.
std::size_t formatConnectionLine(char *out, std::size_t size, std::string_view client, unsigned port,
                                 std::string_view balancer = {}, unsigned balancerPort = 0,
                                 std::string_view certificate = {});

// The line for a connection closed unserved, in place of the connection
// line: "server: refused connection from 192.0.2.7 port 33770: WHY\n", the
// client named as formatRelayedClient names it. Into `out` (without the
// heap); its length.
std::size_t formatRefusedConnectionLine(char *out, std::size_t size, const RelayedClient &client,
                                        std::string_view why);

// The last line of a connection: how it ended, how long it lasted, how many
// uploads were stored and how many refused (or not finished): "server: end
// of connection from 192.0.2.7 port 33770: quit, after 12.345 s, 1 upload
// stored, 2 refused\n". `client` as formatClient names it. Into `out`
// (without the heap: a serving process writes it as it ends, and a page of
// heap it touched then would be copied for it); its length.
std::size_t formatConnectionEndLine(char *out, std::size_t size, std::string_view client, std::string_view how,
                                    std::int64_t milliseconds, int stored, int refused);

// The line after a failed read's fixed line ("Sended Timeout to client: ...",
// "reading stream message: ..."), naming whose connection closed.
std::string closedConnectionLine(std::string_view peerAddress, std::string_view certificate = {});

} // namespace server
