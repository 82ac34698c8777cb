// How much of its replies a client may leave untaken. Replies are at most a
// few hundred bytes, so a serving socket needs only a small send buffer; a
// client that sends lines and never reads would otherwise have the kernel
// hold megabytes of replies for it. The serving process reads no further
// line while a reply is still unsent, and a client that has not taken its
// replies for kReplyTimeoutSeconds is ended, with a line in the log.
#pragma once

namespace server {

inline constexpr int kReplyTimeoutSeconds = 30;

// The wait for a reply to be taken: kReplyTimeoutSeconds, or the idle
// time-out when that is shorter (0: none).
int replyTimeoutSeconds(int idleTimeoutSeconds);

// A small send buffer, a send that waits while any earlier reply is still
// unsent, and sends that give up after `seconds`.
void keepRepliesSmall(int sock, int seconds);

// Waits until every reply sent so far has left; a client that does not take
// them within `seconds` ends the serving process.
void waitUntilRepliesTaken(int sock, int seconds);

// Ends the serving process: its client has not taken its replies for the
// socket's send time-out. The log names the client and the wait.
[[noreturn]] void endForRepliesNotTaken(int sock);

} // namespace server
