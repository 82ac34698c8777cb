#include "agent/AgentCheck.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/StoreProbe.hpp"

namespace server {
namespace {

constexpr std::string_view kProbeWorked = "ok";

wire::Fd listenOn(int port)
{
    const int one = 1;
    const int zero = 0;
    wire::Fd sock{::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (sock.valid()) {
        (void)::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        (void)::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        struct sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(sock.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(sock.get(), SOMAXCONN) == 0) {
            return sock;
        }
        if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
            std::perror("agent port");
            std::exit(1);
        }
    }
    // A system without IPv6.
    sock = wire::Fd{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    struct sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!sock.valid() || ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        ::bind(sock.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0 ||
        ::listen(sock.get(), SOMAXCONN) < 0) {
        std::perror("agent port");
        std::exit(1);
    }
    return sock;
}

// The probe's process keeps nothing of the listener but its report pipe:
// one stuck on a hung store must not hold the service port.
[[noreturn]] void runProbe(int report)
{
    if (report != 3 && (::dup2(report, 3) < 0)) {
        ::_exit(1);
    }
    if (::close_range(4, ~0U, 0) < 0) {
        const long open = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
        for (int fd = 4; fd < open; ++fd) {
            (void)::close(fd);
        }
    }
    const std::string failure = probeStore(".");
    const std::string text = failure.empty() ? std::string{kProbeWorked} : failure;
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::write(3, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
}

void startProbe(AgentCheck &agent, AgentClock::time_point now)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        agent.nextProbe = now + std::chrono::seconds(kProbeEverySeconds);
        return;
    }
    wire::Fd readEnd{ends[0]};
    wire::Fd writeEnd{ends[1]};
    const pid_t pid = ::fork();
    if (pid == 0) {
        runProbe(writeEnd.get());
    }
    if (pid < 0) {
        agent.nextProbe = now + std::chrono::seconds(kProbeEverySeconds);
        return;
    }
    const int flags = ::fcntl(readEnd.get(), F_GETFL);
    (void)::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK);
    agent.probe = pid;
    agent.probeReport = std::move(readEnd);
    agent.report.clear();
    agent.probeStarted = now;
}

void noteVerdict(AgentCheck &agent, const std::string &failure)
{
    const bool failed = !failure.empty();
    if (failed != agent.lastProbeFailed || (failed && failure != agent.lastFailure)) {
        if (failed) {
            std::printf("agent check: the upload directory cannot take a file (%s): the balancer is told down\n",
                        failure.c_str());
        } else {
            std::printf("agent check: the upload directory takes files again: the balancer is told up\n");
        }
    }
    agent.lastProbeFailed = failed;
    agent.lastFailure = failure;
}

// Takes what the probe has written; at its end, its verdict.
void readReport(AgentCheck &agent, AgentClock::time_point now)
{
    for (;;) {
        char chunk[512];
        const ssize_t n = ::read(agent.probeReport.get(), chunk, sizeof chunk);
        if (n > 0) {
            constexpr std::size_t kLongestReport = 4096;
            if (agent.report.size() < kLongestReport) {
                agent.report.append(chunk, std::min(static_cast<std::size_t>(n), kLongestReport - agent.report.size()));
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return; // nothing more yet
        }
        break;
    }
    noteVerdict(agent, agent.report == kProbeWorked ? std::string{}
                       : agent.report.empty()       ? std::string{"the probe ended without a word"}
                                                    : agent.report);
    agent.probe = -1;
    agent.probeReport.reset();
    agent.nextProbe = now + std::chrono::seconds(kProbeEverySeconds);
}

bool probeOverdue(const AgentCheck &agent, AgentClock::time_point now)
{
    return agent.probe > 0 && now - agent.probeStarted >= std::chrono::seconds(kProbeTimeoutSeconds);
}

void answerBalancer(AgentCheck &agent, bool stopping, AgentClock::time_point now)
{
    const std::string_view line = agentLine(decideAgentAnswer(stopping, agent.lastProbeFailed, probeOverdue(agent, now)));
    constexpr int kAnswersPerWake = 8;
    for (int i = 0; i < kAnswersPerWake; ++i) {
        wire::Fd asking{::accept4(agent.listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (!asking.valid()) {
            return;
        }
        // A fresh connection has room for one short line.
        (void)::send(asking.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

} // namespace

AgentCheck openAgentCheck(const ServerOptions &options)
{
    AgentCheck agent;
    if (options.agentPort > 0) {
        agent.listener = listenOn(options.agentPort);
        agent.nextProbe = AgentClock::now();
    }
    return agent;
}

std::size_t watchAgent(const AgentCheck &agent, std::vector<struct pollfd> &watched)
{
    if (!agent.listener.valid()) {
        return 0;
    }
    watched.push_back({agent.listener.get(), POLLIN, 0});
    // Without a probe running, a descriptor that never wakes the poll.
    watched.push_back({agent.probeReport.valid() ? agent.probeReport.get() : -1, POLLIN, 0});
    return 2;
}

int millisecondsToAgentWork(const AgentCheck &agent)
{
    if (!agent.listener.valid()) {
        return -1;
    }
    // A probe past its time is already counted as failed; its end (the
    // pipe) or a balancer's question wakes the listener, nothing else.
    if (probeOverdue(agent, AgentClock::now())) {
        return -1;
    }
    const AgentClock::time_point due = agent.probe > 0
                                           ? agent.probeStarted + std::chrono::seconds(kProbeTimeoutSeconds)
                                           : agent.nextProbe;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - AgentClock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000L * kProbeEverySeconds));
}

void tendAgent(AgentCheck &agent, const struct pollfd *entries, bool stopping)
{
    if (!agent.listener.valid()) {
        return;
    }
    const AgentClock::time_point now = AgentClock::now();
    if (agent.probe > 0 && entries[1].revents != 0) {
        readReport(agent, now);
    }
    if (probeOverdue(agent, now) && !agent.lastProbeFailed) {
        noteVerdict(agent, "the probe took longer than " + std::to_string(kProbeTimeoutSeconds) + " s");
    }
    if (entries[0].revents != 0) {
        answerBalancer(agent, stopping, now);
    }
    if (agent.probe < 0 && now >= agent.nextProbe && !stopping) {
        startProbe(agent, now);
    }
}

void leaveAgentCheck(AgentCheck &agent)
{
    agent.listener.reset();
    agent.probeReport.reset();
    agent.probe = -1;
}

bool agentListening(const AgentCheck &agent) { return agent.listener.valid(); }

} // namespace server
