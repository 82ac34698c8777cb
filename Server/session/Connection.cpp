#include "session/Connection.hpp"

#include <cstdio>
#include <stdio_ext.h>
#include <cstdlib>
#include <string>

#include "core/ServerIo.hpp"
#include "log/Log.hpp"

namespace server {

void ReceiveWait::set(std::chrono::microseconds wait)
{
    if (wait != inForce) {
        setReceiveTimeout(sock, wait);
        inForce = wait;
    }
}

void ReceiveWait::setSeconds(int seconds)
{
    const std::chrono::microseconds wait = std::chrono::seconds{seconds};
    if (wait != inForce) {
        setReceiveTimeout(sock, seconds);
        inForce = wait;
    }
}

[[noreturn]] void endServing(wire::Fd &sock_client, int status, std::string_view how)
{
    logConnectionEnd(how);
    sock_client.reset();
    // Only a line left without its end waits in the buffer; a flush that
    // has nothing to do still writes the stream's state, and so copies a
    // page for this process.
    if (__fpending(stdout) > 0) {
        (void)std::fflush(stdout);
    }
    std::_Exit(status);
}

void logClientText(ConnectionLog &log, std::string_view label, std::string_view bytes,
                   std::string_view before)
{
    std::string text{before};
    if (!log.allowance.spent) {
        const std::string line = clientTextLine(label, bytes);
        switch (admitClientText(log.allowance, line.size())) {
        case ClientTextVerdict::Show:
            text += line;
            break;
        case ClientTextVerdict::CapNotice:
            text += capNoticeLine(log.peerAddress, log.certificate);
            break;
        case ClientTextVerdict::Hide:
            break;
        }
    }
    if (!text.empty()) {
        writeOut(text);
    }
}

} // namespace server
