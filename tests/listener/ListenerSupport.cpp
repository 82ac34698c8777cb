#include "ListenerSupport.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Loopback.hpp"
#include "Protocol.hpp"

namespace listener_testing {
bool haveIpv6Loopback()
{
    // Creating the socket proves only that the kernel knows IPv6; binding to ::1 proves the
    // address is there. The port stays 0, so the kernel picks a free one and a running server
    // cannot make the bind fail.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

bool routeLocally(const std::string &network)
{
    const std::string ip = ts::ipCommand();
    return !ip.empty() && ts::runToEnd({ip, "-6", "route", "replace", "local", network, "dev", "lo"});
}

int connectOnce(const std::string &address, const std::optional<std::string> &source,
                std::chrono::milliseconds wait)
{
    struct sockaddr_storage peer{};
    socklen_t peerLength = 0;
    if (!loopback::socketAddress(address, proto::kPort, peer, peerLength)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    int error = 0;
    if (source) {
        struct sockaddr_storage local{};
        socklen_t localLength = 0;
        // A source routed locally without an address of its own.
        const int on = 1;
        const bool ipv6 = source->find(':') != std::string::npos;
        if (!loopback::socketAddress(*source, 0, local, localLength) ||
            ::setsockopt(fd, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_FREEBIND : IP_FREEBIND, &on,
                         sizeof on) < 0 ||
            ::bind(fd, reinterpret_cast<struct sockaddr *>(&local), localLength) < 0) {
            error = errno != 0 ? errno : EINVAL;
        }
    }
    if (error == 0) {
        error = loopback::connectByDeadline(fd, peer, peerLength, ts::Clock::now() + wait);
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

ts::Connection connectTo(const std::string &address, const std::optional<std::string> &source)
{
    const int fd = connectOnce(address, source);
    if (fd < 0) {
        throw std::runtime_error("connect to " + address + ": " + std::strerror(errno));
    }
    return ts::Connection(fd);
}

int countIn(std::string_view text, std::string_view part)
{
    int count = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa" and once in "aaa". The part must not
    // be empty, or the search would never advance.
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

bool waitForInFile(const std::string &path, std::string_view text, int count, std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    // The file is read before the clock is checked, so even a zero wait looks once.
    while (countIn(ts::readFile(path), text) < count) {
        if (ts::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string waitForLineInFile(const std::string &path, std::string_view start, std::string_view end,
                              std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    for (;;) {
        const std::string text = ts::readFile(path);
        for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
            const std::size_t lineEnd = text.find('\n', at);
            const std::size_t found = text.find(end, at + start.size());
            if (lineEnd != std::string::npos && found != std::string::npos &&
                found + end.size() <= lineEnd + 1) {
                const std::size_t lineStart = text.rfind('\n', at);
                const std::size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
                return text.substr(from, lineEnd + 1 - from);
            }
        }
        if (ts::Clock::now() >= deadline) {
            return {};
        }
        std::this_thread::sleep_for(10ms);
    }
}

HeldSocket::HeldSocket()
{
    const bool ipv6 = haveIpv6Loopback();
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    struct sockaddr_storage address{};
    socklen_t length = 0;
    (void)loopback::socketAddress(ipv6 ? "::" : "0.0.0.0", proto::kPort, address, length);
    // Both options must be set before bind to affect it. The chain stops at the first failing
    // call, leaving that call's errno for the message.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        (ipv6 && ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) ||
        ::bind(fd_, reinterpret_cast<struct sockaddr *>(&address), length) < 0 ||
        ::listen(fd_, SOMAXCONN) < 0) {
        throw std::runtime_error(std::string("the held listening socket: ") + std::strerror(errno));
    }
}

HeldSocket::~HeldSocket()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::unique_ptr<ts::Process> startOnSocket(int socket, const std::string &directory, const std::string &log,
                                           const std::vector<std::string> &arguments)
{
    ts::ProcessOptions options;
    options.workingDirectory = directory;
    options.stdoutFile = log;
    options.stdinFromPipe = false;
    options.setup.passedSocket = socket;
    std::vector<std::string> argv{ts::serverBinary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto server = std::make_unique<ts::Process>(argv, options);
    // Standard output goes to the file, so readiness is read there; standard error is still
    // collected by the process object.
    if (!waitForInFile(log, kWaitingLine)) {
        throw std::runtime_error("the server on the passed socket did not start: " + ts::readFile(log) +
                                 server->err.text());
    }
    return server;
}

namespace {

// Ended: gone, or a zombie waiting for whichever process adopted it.
bool ended(pid_t pid)
{
    const std::string stat = ts::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which is in parentheses and may itself contain
    // some, hence the last one: in "42 (a) b) Z" it is at 8 and the state at 10.
    const std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

} // namespace

bool allGone(const std::vector<pid_t> &pids, std::chrono::milliseconds wait)
{
    // One deadline covers the whole list, so the total wait does not grow with the number of
    // processes.
    const auto deadline = ts::Clock::now() + wait;
    for (const pid_t pid : pids) {
        while (!ended(pid)) {
            if (ts::Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    return true;
}

} // namespace listener_testing
