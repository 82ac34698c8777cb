// The stranger with a /48: its sockets, its loop and what it makes of the
// server's answers.
#include "AttackerNetwork.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Protocol.hpp"

namespace attack {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kOdditiesKept = 10;
constexpr int kEventsPerWait = 256;
// A silent reader's own buffer: the server's replies fill it at once, and
// from then on the server reads nothing more of it.
constexpr int kSilentReceiveBuffer = 4096;

std::string errorText(const std::string &call, int error) { return call + ": " + std::strerror(error); }

// The first address of /64 number `block` of the /48.
std::string sourceOf(const std::string &network, std::size_t block)
{
    char text[64];
    (void)std::snprintf(text, sizeof text, "%s:%zx::1", network.c_str(), block);
    return text;
}

bool socketAddress(const std::string &text, struct sockaddr_in6 &address)
{
    address = {};
    address.sin6_family = AF_INET6;
    return ::inet_pton(AF_INET6, text.c_str(), &address.sin6_addr) == 1;
}

} // namespace

NetworkAttacker::NetworkAttacker(NetworkArrangement arrangement)
    : a_(std::move(arrangement)), flooderAnswered_(static_cast<std::size_t>(a_.floodBlocks) + 1, false)
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

NetworkAttacker::~NetworkAttacker()
{
    leave();
    if (epoll_ >= 0) {
        (void)::close(epoll_);
    }
}

NetworkReport NetworkAttacker::report() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return report_;
}

void NetworkAttacker::leave()
{
    leaving_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void NetworkAttacker::run()
{
    struct epoll_event events[kEventsPerWait];
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (epoll_ < 0) {
            ++report_.odd;
            report_.oddities.push_back(errorText("epoll_create1", errno));
            return;
        }
        for (int i = 1; i <= a_.blocks; ++i) {
            open(Role::Holder, static_cast<std::size_t>(i), false);
        }
        for (int i = 1; i <= a_.floodBlocks; ++i) {
            open(Role::Flooder, static_cast<std::size_t>(i), false);
        }
        nextNewcomer_ = static_cast<std::size_t>(a_.blocks) + 1;
    }
    auto nextNewcomer = Clock::now();
    while (!leaving_) {
        // A silent reader sends every millisecond.
        const int n = ::epoll_wait(epoll_, events, kEventsPerWait, 1);
        const std::lock_guard<std::mutex> lock(mutex_);
        for (int i = 0; i < n; ++i) {
            Connection &c = connections_[static_cast<std::size_t>(events[i].data.u64)];
            if (c.fd >= 0) {
                onEvents(c, events[i].events);
            }
        }
        const auto now = Clock::now();
        // By index: a flooder that takes a new connection adds one.
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (connections_[i].fd >= 0 && connections_[i].greeted) {
                tend(connections_[i], now);
            }
        }
        if (blocksAnswered_ == a_.blocks && floodersAnswered_ == a_.floodBlocks) {
            report_.established = true;
        }
        if (report_.established && now >= nextNewcomer && nextNewcomer_ < 0xffff) {
            open(Role::Holder, nextNewcomer_++, true);
            nextNewcomer = now + a_.newcomerEvery;
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    for (Connection &c : connections_) {
        if (c.fd >= 0) {
            close(c, c.index % 2 == 1);
        }
    }
}

void NetworkAttacker::open(Role role, std::size_t source, bool newcomer)
{
    Connection &c = connections_.emplace_back();
    c.index = connections_.size() - 1;
    c.role = role;
    c.source = source;
    c.newcomer = newcomer;
    if (role == Role::Flooder) {
        ++report_.floodConnections;
    } else {
        ++report_.tried;
        report_.newcomers += newcomer ? 1 : 0;
    }
    const std::string from = sourceOf(role == Role::Flooder ? a_.floodNetwork : a_.network, source);
    struct sockaddr_in6 local{};
    struct sockaddr_in6 target{};
    if (!socketAddress(from, local) || !socketAddress(a_.target, target)) {
        odd(c, "not an IPv6 address: " + from + " or " + a_.target);
        return;
    }
    target.sin6_port = htons(proto::kPort);
    c.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
        odd(c, errorText("socket", errno));
        return;
    }
    const int on = 1;
    if (::setsockopt(c.fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on) < 0 ||
        ::bind(c.fd, reinterpret_cast<const struct sockaddr *>(&local), sizeof local) < 0) {
        odd(c, errorText("bind " + from, errno));
        return;
    }
    if (::connect(c.fd, reinterpret_cast<const struct sockaddr *>(&target), sizeof target) < 0 &&
        errno != EINPROGRESS) {
        odd(c, errorText("connect", errno));
        return;
    }
    struct epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = c.index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event) < 0) {
        odd(c, errorText("epoll_ctl", errno));
    }
}

void NetworkAttacker::watch(const Connection &c, unsigned events)
{
    struct epoll_event event{};
    event.events = events;
    event.data.u64 = c.index;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
}

void NetworkAttacker::onEvents(Connection &c, unsigned events)
{
    if (!c.connected) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) {
            return;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
            error = errno;
        }
        if (error != 0) {
            odd(c, errorText("connect", error));
            return;
        }
        c.connected = true;
        // Sends never wait: only what arrives is watched from here.
        watch(c, EPOLLIN);
    }
    if (c.greeted && c.role == Role::SilentReader) {
        // Only the end of the connection is watched: it reads nothing.
        endedByServer(c);
        return;
    }
    bool ended = false;
    for (;;) {
        char chunk[4096];
        const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            c.in.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        ended = true;
        break;
    }
    if (!c.greeted) {
        onAnswer(c, ended);
        return;
    }
    if (c.role == Role::Flooder && c.repliesDue > 0) {
        const std::size_t taken = std::min(c.repliesDue, c.in.size());
        c.repliesDue -= taken;
        report_.floodLines += c.repliesDue == 0 ? 1 : 0;
    }
    c.in.clear();
    if (ended) {
        if (c.role == Role::Flooder) {
            odd(c, "the server ended a flooder's connection");
        } else {
            endedByServer(c);
        }
    }
}

void NetworkAttacker::onAnswer(Connection &c, bool ended)
{
    if (c.in.size() >= proto::kGreeting.size()) {
        if (c.in.compare(0, proto::kGreeting.size(), proto::kGreeting) != 0) {
            odd(c, "an answer that is no greeting: " + c.in.substr(0, 60));
            return;
        }
        c.greeted = true;
        c.in.erase(0, proto::kGreeting.size());
        c.next = Clock::now();
        if (c.role == Role::Flooder) {
            if (!flooderAnswered_[c.source]) {
                flooderAnswered_[c.source] = true;
                ++floodersAnswered_;
            }
            return;
        }
        blocksAnswered_ += c.newcomer ? 0 : 1;
        ++report_.greeted;
        ++report_.heldNow;
        if (silent_ < a_.silentReaders) {
            ++silent_;
            c.role = Role::SilentReader;
            (void)::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &kSilentReceiveBuffer, sizeof kSilentReceiveBuffer);
            watch(c, 0);
        }
        return;
    }
    if (!ended) {
        return;
    }
    if (c.role == Role::Flooder) {
        odd(c, "a flooder was turned away: " + c.in);
        return;
    }
    blocksAnswered_ += c.newcomer ? 0 : 1;
    ++report_.refusals[c.in];
    close(c, false);
}

void NetworkAttacker::tend(Connection &c, Clock::time_point now)
{
    if (now < c.next) {
        return;
    }
    switch (c.role) {
    case Role::SilentReader:
        sendSome(c, "x");
        c.next = now + 1ms;
        break;
    case Role::Holder:
        sendSome(c, "hold\n");
        c.next = now + a_.lineEvery;
        break;
    case Role::Flooder:
        if (c.repliesDue > 0) {
            break;
        }
        if (c.floodLines >= a_.floodLinesPerConnection) {
            const std::size_t source = c.source;
            close(c, false);
            open(Role::Flooder, source, false);
            break;
        }
        sendSome(c, std::string(a_.floodLineBytes - 1, 'f') + "\n");
        c.repliesDue = proto::kUnknownCommandReply.size();
        ++c.floodLines;
        c.next = now + a_.floodEvery;
        break;
    }
}

void NetworkAttacker::sendSome(Connection &c, const std::string &bytes)
{
    // What the socket does not take is dropped: a holder's line, or a
    // silent reader's byte once the server's window is shut, is no loss.
    const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return;
    }
    if (c.role == Role::Flooder) {
        odd(c, errorText("a flooder's send", errno));
    } else {
        endedByServer(c);
    }
}

void NetworkAttacker::endedByServer(Connection &c)
{
    ++report_.endedByServer;
    --report_.heldNow;
    close(c, false);
}

void NetworkAttacker::odd(Connection &c, const std::string &what)
{
    ++report_.odd;
    if (report_.oddities.size() < kOdditiesKept) {
        report_.oddities.push_back(what);
    }
    if (!c.greeted && !c.newcomer && c.role != Role::Flooder) {
        ++blocksAnswered_;
    }
    if (c.fd >= 0) {
        close(c, false);
    }
}

void NetworkAttacker::close(Connection &c, bool reset)
{
    if (reset) {
        const struct linger hard{1, 0};
        (void)::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    (void)::close(c.fd);
    c.fd = -1;
}

} // namespace attack
