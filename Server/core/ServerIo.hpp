// What every process of the server uses to speak to its console (a log that
// may fail without stopping it), the signal set-up it relies on, and the
// time-outs and acknowledgements of a client's socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace server {

// A failure to set up signal handling leaves the server unsound (zombies, or
// death by a broken log), so it does not start.
void ignoreSignal(int signal, int flags);

// Console output; a broken log must not stop serving.
void writeOut(const void *data, std::size_t length);
void writeOut(std::string_view text);
// The same on standard error, where refusals and failures go.
void writeErr(std::string_view text);

// The receive time-out of a connection, in whole seconds; 0 switches it off.
void setReceiveTimeout(int sock, int seconds);
// The send time-out of a connection, in whole seconds; 0 switches it off.
void setSendTimeout(int sock, int seconds);
// The receive time-out to the microsecond; a wait of less than one microsecond counts as
// one, since 0 would switch the time-out off.
void setReceiveTimeout(int sock, std::chrono::microseconds wait);

// Acknowledges what arrives at once rather than waiting to send it with a
// reply. A server that answers every message quickly is taken by the kernel
// for an interactive peer whose acknowledgements may wait; while it only
// receives (the data of an upload) that wait would stall a sender with
// Nagle's algorithm on, whose last piece goes only once the rest is
// acknowledged.
void acknowledgeAtOnce(int sock);

} // namespace server
