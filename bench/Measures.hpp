// What the benchmark reads off the system (listening sockets, queues, TCP
// counters, the memory of a process) and how it turns runs into figures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "BenchCommon.hpp"

namespace bench {

double median(std::vector<double> values);

// True when a socket of this namespace listens on `port`.
bool listening(std::uint16_t port);
// Waits until the peer behind `sock` (listening on `serverPort`) has read
// everything sent on it.
void waitDrained(int sock, std::uint16_t serverPort, Clock::time_point deadline);
// TcpExt counters of this namespace, e.g. ListenOverflows.
std::map<std::string, long long> tcpExtCounters();

// Memory a process holds that no other process shares: anonymous pages it
// touched, and the pages it wrote (its own or copies of its parent's).
struct Memory {
    double rssAnonKiB = 0;
    double privateDirtyKiB = 0;
};
Memory memoryOf(pid_t pid);

// The children of `parent` that are still running.
std::vector<pid_t> livingChildren(pid_t parent);
// The one child of `parent` that was not among `before`.
pid_t newChild(pid_t parent, const std::vector<pid_t> &before, Clock::time_point deadline);

// One transfer of a burst, from the common start: when its sender was
// greeted, when it was done, and how many connects it took.
struct Transfer {
    double greeted = 0;
    double done = 0;
    int connects = 1;
};

struct Burst {
    double wall = 0;              // start to the last transfer done
    int extraConnects = 0;        // connects beyond one per transfer
    long long listenOverflows = 0;
    double lastGreeted = 0;
};

// Starts `count` transfers at once, each in a thread of its own, and waits for
// all; a transfer that fails is a DataError naming `what`.
Burst burst(std::size_t count, const char *what,
            const std::function<Transfer(std::size_t, Clock::time_point)> &one);

// Greeted connections per second: `count` connect, read the greeting and
// close, shared among `connectors` threads that each go one after another.
double greetingRate(std::uint16_t port, int count, int connectors);

} // namespace bench
