#include "session/ReplyPace.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "Wire.hpp"
#include "core/PeerAddress.hpp"
#include "core/ServerIo.hpp"
#include "log/Log.hpp"

namespace server {
namespace {

// The kernel doubles it and keeps a floor of its own; a few replies fit.
constexpr int kSendBufferBytes = 4096;

// The broken-pipe signal is ignored for the sake of the log, but a send to a
// client that has reset the connection still ends the serving process at
// once and without output, as that signal always did.
[[noreturn]] void endByBrokenPipe()
{
    logConnectionEnd("reset by the client");
    (void)::signal(SIGPIPE, SIG_DFL);
    (void)::raise(SIGPIPE);
    std::_Exit(1);
}

} // namespace

void sendMessage(int sock, const void *data, std::size_t length)
{
    if (wire::writeAll(sock, data, length) < 0) {
        if (errno == EPIPE) {
            endByBrokenPipe();
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            endForRepliesNotTaken(sock);
        }
        std::perror("send");
    }
}

void sendMessage(int sock, std::string_view message)
{
    sendMessage(sock, message.data(), message.size());
}

int replyTimeoutSeconds(int idleTimeoutSeconds)
{
    return idleTimeoutSeconds > 0 ? std::min(idleTimeoutSeconds, kReplyTimeoutSeconds) : kReplyTimeoutSeconds;
}

void keepRepliesSmall(int sock, int seconds)
{
    const int size = kSendBufferBytes;
    // Each one only bounds what the kernel holds for the client; a socket
    // that refuses it is served as before.
    (void)::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int unsentAtMost = 1;
    (void)::setsockopt(sock, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentAtMost, sizeof unsentAtMost);
    setSendTimeout(sock, seconds);
}

void waitUntilRepliesTaken(int sock, int seconds)
{
    // With at most one unsent byte allowed, the socket is writable only once
    // nothing is left unsent.
    struct pollfd entry{sock, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        endForRepliesNotTaken(sock);
    }
    // An error or a closed connection: the next read says which.
}

void endForRepliesNotTaken(int sock)
{
    struct sockaddr_storage address{};
    socklen_t length = sizeof address;
    PeerAddress peer;
    if (::getpeername(sock, reinterpret_cast<struct sockaddr *>(&address), &length) < 0 ||
        !peerAddressOf(address, peer)) {
        peer.text[0] = '?';
        peer.text[1] = '\0';
    }
    struct timeval wait{};
    socklen_t waitLength = sizeof wait;
    if (::getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wait, &waitLength) < 0) {
        wait.tv_sec = kReplyTimeoutSeconds;
    }
    char line[sizeof peer.text + 96];
    const int written = std::snprintf(line, sizeof line,
                                      "server: ended connection from %s: its replies were not taken for "
                                      "%d s\n",
                                      peer.text, static_cast<int>(wait.tv_sec));
    if (written > 0) {
        writeOut(line, std::min(static_cast<std::size_t>(written), sizeof line - 1));
    }
    logConnectionEnd("replies not taken");
    std::_Exit(0);
}

} // namespace server
