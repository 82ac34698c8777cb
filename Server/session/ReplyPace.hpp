// A serving process's replies: how each is sent, and how much of them a
// client may leave untaken. Replies are at most a
// few hundred bytes, so a serving socket needs only a small send buffer; a
// client that sends lines and never reads would otherwise have the kernel
// hold megabytes of replies for it. The serving process reads no further
// line while a reply is still unsent, and a client that has not taken its
// replies for kReplyTimeoutSeconds is ended, with a line in the log.
#pragma once

#include <cstddef>
#include <string_view>

namespace server {

// A failed send is reported with the context "send" and serving goes on;
// a send on a connection the client has reset ends the serving process. A
// reply waits, briefly, until the log has the lines of the step it answers.
void sendMessage(int sock, const void *data, std::size_t length);
void sendMessage(int sock, std::string_view message);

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
