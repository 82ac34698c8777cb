#include "core/ServerIo.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Wire.hpp"

namespace server {

void ignoreSignal(int signal, int flags)
{
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) < 0) {
        std::perror("sigaction");
        std::exit(1);
    }
}

// Through the standard streams, which the log takes over (log/Log.hpp):
// each call is one piece of text there.
void writeOut(const void *data, std::size_t length) { (void)std::fwrite(data, 1, length, stdout); }

void writeOut(std::string_view text) { writeOut(text.data(), text.size()); }

void writeErr(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stderr); }

void setReceiveTimeout(int sock, int seconds)
{
    struct timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void acknowledgeAtOnce(int sock)
{
    const int on = 1;
    // A socket that refuses it only keeps its delayed acknowledgements: the
    // upload is slower for some senders, never wrong.
    (void)::setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void setSendTimeout(int sock, int seconds)
{
    struct timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    (void)::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void setReceiveTimeout(int sock, std::chrono::microseconds wait)
{
    constexpr std::chrono::microseconds kShortest{1};
    wait = std::max(wait, kShortest);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    struct timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds.count());
    tv.tv_usec = static_cast<suseconds_t>((wait - seconds).count());
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

} // namespace server
