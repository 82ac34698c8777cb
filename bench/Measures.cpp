/*
 * Reads socket, counter and process state from the kernel and runs the threaded loads whose times
 * become figures. The waiting helpers, waitDrained() and newChild(), poll every millisecond until
 * the state they need appears or the deadline passes, then throw. burst() and greetingRate() give
 * each thread its own error slot, join all of them, and only then turn a failure into a DataError,
 * so no figure comes from a partly failed run.
 */
#include "Measures.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "ProcessTree.hpp"
#include "TcpTable.hpp"

namespace bench {
namespace {

// The receive queue of the socket from `localPort` to `remotePort`, or -1
// when there is none.
long receiveQueue(std::uint16_t localPort, std::uint16_t remotePort)
{
    for (const tcp_table::TcpSocket &s : tcp_table::sockets()) {
        if (s.localPort == localPort && s.remotePort == remotePort) {
            return static_cast<long>(s.receiveQueue);
        }
    }
    return -1;
}

std::uint16_t localPortOf(int fd)
{
    struct sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &length) < 0) {
        failSystem("getsockname");
    }
    return ntohs(addr.sin_port);
}

// The colon is part of the match, so a field whose name merely begins the same is passed over.
// stol skips the padding and stops at the unit: "RssAnon:   1234 kB" gives 1234. A file that
// cannot be opened ends in the same throw as a missing field.
long procField(const std::string &path, const std::string &field)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    throw std::runtime_error("no " + field + " in " + path);
}

} // namespace

// Sorts its own copy, so the caller's order survives. {5, 1, 3} gives 3, {4, 1, 3, 2} gives (2 +
// 3) / 2 = 2.5, and no values give 0.
double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

bool listening(std::uint16_t port)
{
    return std::ranges::any_of(tcp_table::sockets(), [&](const tcp_table::TcpSocket &s) {
        return s.state == tcp_table::kListen && s.localPort == port;
    });
}

void waitDrained(int sock, std::uint16_t serverPort, Clock::time_point deadline)
{
    const std::uint16_t port = localPortOf(sock);
    for (;;) {
        int unsent = 0;
        if (::ioctl(sock, SIOCOUTQ, &unsent) < 0) {
            failSystem("SIOCOUTQ");
        }
        // The order matters. SIOCOUTQ counts bytes not yet acknowledged, so 0 puts everything in
        // the peer's kernel; only then does an empty receive queue there mean it was read. Asked
        // the other way round, bytes could arrive between the two looks. A missing socket gives -1
        // and keeps the loop waiting. Nothing else may be sent on `sock` meanwhile.
        if (unsent == 0 && receiveQueue(serverPort, port) == 0) {
            return;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("the serving process did not read the data sent");
        }
        std::this_thread::sleep_for(1ms);
    }
}

std::map<std::string, long long> tcpExtCounters()
{
    std::ifstream in("/proc/net/netstat");
    std::map<std::string, long long> counters;
    std::string names;
    std::string values;
    // The file comes in pairs of lines, names then values, each opening with the same label. Both
    // are read together so that skipping another group keeps the pairing.
    while (std::getline(in, names) && std::getline(in, values)) {
        if (!names.starts_with("TcpExt:")) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        // Drops the label from both lines, so the n-th name meets the n-th value.
        n >> name;
        v >> value;
        while (n >> name && v >> value) {
            counters[name] = std::stoll(value);
        }
    }
    return counters;
}

Memory memoryOf(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    Memory m;
    m.rssAnonKiB = static_cast<double>(procField(dir + "/status", "RssAnon"));
    m.privateDirtyKiB = static_cast<double>(procField(dir + "/smaps_rollup", "Private_Dirty"));
    return m;
}

std::vector<pid_t> livingChildren(pid_t parent)
{
    std::vector<pid_t> living = process_tree::childrenOf(parent);
    // Read after the children, so one that exits between the two reads and is not yet reaped is
    // still filtered out.
    const std::vector<pid_t> zombies = process_tree::zombieChildren(parent);
    std::erase_if(living, [&](pid_t pid) { return std::ranges::find(zombies, pid) != zombies.end(); });
    return living;
}

pid_t newChild(pid_t parent, const std::vector<pid_t> &before, Clock::time_point deadline)
{
    for (;;) {
        std::vector<pid_t> fresh = livingChildren(parent);
        std::erase_if(fresh, [&](pid_t pid) { return std::ranges::find(before, pid) != before.end(); });
        // Exactly one newcomer is accepted: with 10 and 11 before and 11 and 14 now, it is 14.
        // None yet, or several at once, means another look until the deadline.
        if (fresh.size() == 1) {
            return fresh.front();
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("cannot tell the serving process of the measured connection");
        }
        std::this_thread::sleep_for(1ms);
    }
}

Burst burst(std::size_t count, const char *what,
            const std::function<Transfer(std::size_t, Clock::time_point)> &one)
{
    std::vector<Transfer> transfers(count);
    std::vector<std::string> errors(count);
    // One more than the threads, for this thread: it passes only when every sender has started, so
    // thread creation stays out of the measured time.
    std::latch ready(static_cast<std::ptrdiff_t>(count) + 1);
    std::latch go(1);
    Clock::time_point start;
    std::vector<std::thread> threads;
    // These counters cover the whole network namespace, so other connections made during the burst
    // would show in the difference too.
    const auto before = tcpExtCounters();
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.count_down();
            go.wait();
            // An exception leaving a thread would terminate the program, so its text is kept for
            // after the join. Each thread writes only its own slots, which needs no lock.
            try {
                transfers[i] = one(i, start);
            } catch (const std::exception &e) {
                errors[i] = e.what();
            }
        });
    }
    ready.arrive_and_wait();
    // Written before `go` opens and read by the senders only after it, so the latch makes the
    // unlocked access well ordered.
    start = Clock::now();
    go.count_down();
    for (std::thread &t : threads) {
        t.join();
    }
    Burst b;
    b.wall = secondsSince(start);
    for (std::size_t i = 0; i < count; ++i) {
        if (!errors[i].empty()) {
            throw DataError(std::string(what) + ": transfer " + std::to_string(i) + " lost: " + errors[i]);
        }
        // A transfer that took 3 connects adds 2; one that got through at once adds nothing.
        b.extraConnects += transfers[i].connects - 1;
        b.lastGreeted = std::max(b.lastGreeted, transfers[i].greeted);
    }
    const auto after = tcpExtCounters();
    const auto overflows = [](const std::map<std::string, long long> &counters) {
        const auto it = counters.find("ListenOverflows");
        // A counter the kernel does not list counts as 0.
        return it == counters.end() ? 0LL : it->second;
    };
    b.listenOverflows = overflows(after) - overflows(before);
    return b;
}

double greetingRate(std::uint16_t port, int count, int connectors)
{
    const auto start = Clock::now();
    const auto deadline = start + kTransferDeadline;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(static_cast<std::size_t>(connectors));
    // For a count of 10 and 4 connectors the shares are 3, 3, 2 and 2: the remainder goes one each
    // to the first threads.
    for (int c = 0; c < connectors; ++c) {
        // The count is shared out so that the threads greet `count` in all.
        const int share = count / connectors + (c < count % connectors ? 1 : 0);
        threads.emplace_back([&, c, share] {
            try {
                for (int i = 0; i < share; ++i) {
                    int attempts = 0;
                    (void)connectAndGreet(port, deadline, attempts);
                }
            } catch (const std::exception &e) {
                errors[static_cast<std::size_t>(c)] = e.what();
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // Taken after the last join, so the rate is set by the slowest thread; all of them share one
    // deadline for the whole run.
    const double seconds = secondsSince(start);
    for (const std::string &e : errors) {
        if (!e.empty()) {
            throw DataError("greeting run on port " + std::to_string(port) + ": " + e);
        }
    }
    return count / seconds;
}

} // namespace bench
