// What a serving process keeps of its connection while it serves it: the
// receive time-out in force, what the log has taken of the client's text,
// and how the process ends. Shared by the console loop (Session.cpp) and an
// upload's steps (Upload.cpp).
#pragma once

#include <chrono>
#include <string_view>

#include "Wire.hpp"
#include "log/LogText.hpp"

namespace server {

// The receive time-out in force on the connection, set only when it
// changes. A new socket has none.
struct ReceiveWait {
    int sock;
    std::chrono::microseconds inForce{0};

    void set(std::chrono::microseconds wait);
    void setSeconds(int seconds);
};

// What the log has taken from this connection, and whose it is.
struct ConnectionLog {
    std::string_view peerAddress;
    // The name of the certificate a trusted balancer verified; empty: none.
    std::string_view certificate;
    ClientTextAllowance allowance;
    // Uploads begun since the last one stored: each counts as refused
    // until it is stored.
    int refusedInARow = 0;
};

// A serving process has nothing of its own to clean up but the console
// buffer; skipping the C++ exit handlers saves tens of microseconds on every
// connection. The log's last line of the connection says `how` it ended.
[[noreturn]] void endServing(wire::Fd &sock_client, int status, std::string_view how);

// Client text goes to the log escaped, one line per event, until the
// connection has used up its share. `before` (lines of the server's own)
// goes to the log with it in one write, or alone when it is not shown.
void logClientText(ConnectionLog &log, std::string_view label, std::string_view bytes,
                   std::string_view before = {});

} // namespace server
