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
    const ProbeResult result = probeStore(".");
    // The failed step's errno goes first: the listener opens the directory
    // again when it says the store is gone.
    const std::string text =
        result.failure.empty() ? std::string{kProbeWorked} : std::to_string(result.error) + " " + result.failure;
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
    agent.alarmsAtProbe = agent.alarm.raised();
}

struct ProbeVerdict {
    std::string failure; // empty: the directory took the file
    int error = 0;
};

ProbeVerdict parseReport(const std::string &report)
{
    if (report == kProbeWorked) {
        return {};
    }
    if (report.empty()) {
        return {"the probe ended without a word", 0};
    }
    int error = 0;
    std::size_t at = 0;
    for (; at < report.size() && at < 6 && report[at] >= '0' && report[at] <= '9'; ++at) {
        error = error * 10 + (report[at] - '0');
    }
    if (at == 0 || at >= report.size() || report[at] != ' ') {
        return {report, 0};
    }
    return {report.substr(at + 1), error};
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

void sayOnce(AgentCheck &agent, const std::string &note)
{
    if (note != agent.directoryNote) {
        std::printf("%s\n", note.c_str());
        agent.directoryNote = note;
    }
}

// After a probe that found the store gone or the directory removed: the
// directory at the path the server was started in, if it is another one
// now, becomes the working directory, and the next probe, soon, judges it.
void openDirectoryAgain(AgentCheck &agent, AgentClock::time_point now)
{
    const std::string &path = agent.start.path;
    if (path.empty()) {
        sayOnce(agent, "agent check: the directory the server was started in is not known: restart the server "
                       "in the upload directory");
        return;
    }
    int error = 0;
    switch (reopenStartDirectory(agent.start, error)) {
    case Reopening::Unchanged:
        return;
    case Reopening::Reopened:
        sayOnce(agent, "agent check: the upload directory " + path + " is opened again; the next probe tells "
                                                                     "whether it takes files");
        agent.nextProbe = now + kProbeSoon;
        return;
    case Reopening::Missing:
        sayOnce(agent, "agent check: the upload directory " + path + " is gone: uploads are refused until a "
                                                                     "directory is made there again, which the server then opens by itself");
        return;
    case Reopening::Foreign:
        sayOnce(agent, "agent check: the upload directory " + path +
                           " is on another kind of file system than at start (a mount that is gone shows what is "
                           "below it): not taken; tried again after every failed probe");
        return;
    case Reopening::Unreachable:
        sayOnce(agent, "agent check: the upload directory " + path + " cannot be reached (" + std::strerror(error) +
                           "): tried again after every failed probe");
        return;
    }
}

// Uploads whose store failed with an error that says the store is gone,
// since the last look: "down" at once (said once in the log), and a probe
// soon, which alone brings the server back.
void noticeStoreAlarm(AgentCheck &agent, AgentClock::time_point now)
{
    const std::uint64_t raised = agent.alarm.raised();
    if (raised == agent.alarmsSeen) {
        return;
    }
    agent.alarmsSeen = raised;
    if (!agent.lastProbeFailed) {
        noteVerdict(agent, std::string{"an upload failed: "} + std::strerror(agent.alarm.lastError()));
    }
    if (agent.probe < 0) {
        agent.nextProbe = std::min(agent.nextProbe, now + kProbeSoon);
    }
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
    const ProbeVerdict verdict = parseReport(agent.report);
    agent.probe = -1;
    agent.probeReport.reset();
    agent.nextProbe = now + std::chrono::seconds(kProbeEverySeconds);
    if (verdict.failure.empty() && agent.alarm.raised() != agent.alarmsAtProbe) {
        // An upload failed while it ran: only a probe begun after that
        // brings the server back.
        agent.nextProbe = now + kProbeSoon;
        return;
    }
    noteVerdict(agent, verdict.failure);
    if (verdict.failure.empty()) {
        agent.directoryNote.clear();
    } else if (storeIsGone(verdict.error) || verdict.error == ENOENT) {
        openDirectoryAgain(agent, now);
    }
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
        agent.start = startDirectory();
    }
    return agent;
}

std::size_t watchAgent(const AgentCheck &agent, PollList &watched)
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
    noticeStoreAlarm(agent, now);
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

StoreAlarm *storeAlarmOf(AgentCheck &agent) { return agent.listener.valid() ? &agent.alarm : nullptr; }

} // namespace server
