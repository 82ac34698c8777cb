// The rows about what the server's processes spend: CPU per greeted
// connection and per small upload, and the memory (Pss, every page shared
// among the processes that map it) of 1,000 idle connections, each against
// the plain server that does the same work. CPU is read off a cgroup of
// the server's own (cpuacct), which counts the serving processes too,
// reaped or not; without one the CPU rows are left out and a note says so.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Bench.hpp"
#include "Measures.hpp"
#include "RealPrograms.hpp"

namespace bench {
namespace {

// Idle connections held at once for the memory row.
constexpr int kIdleConnections = 1000;
// Source addresses they come from: the server's places per block (128 by
// default) would refuse more from one.
constexpr int kIdleSources = 10;

double usageSeconds(const std::string &group)
{
    std::ifstream in(group + "/cpuacct.usage");
    double nanoseconds = 0;
    in >> nanoseconds;
    return in ? nanoseconds / 1e9 : -1;
}

// The CPU the server's processes have spent once those serving finished
// connections have ended.
double settledUsage(const std::string &group, pid_t server)
{
    const auto deadline = Clock::now() + 5s;
    while (!livingChildren(server).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return usageSeconds(group);
}

double pssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Pss:")) {
            return std::stod(line.substr(4));
        }
    }
    return 0;
}

// The Pss of a server and all its serving processes, with `count`
// connections greeted and idle.
double idleMemoryKiB(pid_t server, std::uint16_t port, int count)
{
    const auto deadline = Clock::now() + kRowWait;
    std::vector<wire::Fd> held;
    held.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        wire::Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        struct sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000100U + static_cast<std::uint32_t>(1 + i % kIdleSources));
        struct sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!sock.valid() || ::bind(sock.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) < 0 ||
            ::connect(sock.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            failSystem("connect an idle connection");
        }
        char greeting[100];
        receiveExactly(sock.get(), greeting, sizeof greeting, deadline, "the greeting of an idle connection");
        held.push_back(std::move(sock));
    }
    // Every serving process has started and greeted; give the last ones a
    // moment to settle into their first read.
    std::this_thread::sleep_for(200ms);
    double total = pssKiB(server);
    const std::vector<pid_t> children = livingChildren(server);
    if (children.size() < static_cast<std::size_t>(count)) {
        throw DataError("idle connections: " + std::to_string(children.size()) + " serving processes for " +
                        std::to_string(count) + " connections");
    }
    for (const pid_t child : children) {
        total += pssKiB(child);
    }
    return total;
}

void allowManyDescriptors()
{
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

CpuGroup::CpuGroup(pid_t pid, const std::string &name)
    : path_("/sys/fs/cgroup/cpuacct/upload-bench-" + std::to_string(::getpid()) + "-" + name)
{
    if (::mkdir(path_.c_str(), 0755) < 0) {
        path_.clear();
        return;
    }
    std::ofstream procs(path_ + "/cgroup.procs");
    procs << pid << "\n";
    procs.close();
    if (!procs) {
        (void)::rmdir(path_.c_str());
        path_.clear();
    }
}

CpuGroup::~CpuGroup()
{
    if (!path_.empty()) {
        // Its processes have ended by now; one left keeps it, harmlessly.
        (void)::rmdir(path_.c_str());
    }
}

void Bench::cpuAndIdleMemory()
{
    allowManyDescriptors();
    const bool cpu = oursCpu_ != nullptr && plainCpu_ != nullptr && lockStepCpu_ != nullptr &&
                     oursCpu_->valid() && plainCpu_->valid() && lockStepCpu_->valid();
    std::vector<double> greetOurs, greetPlain, uploadOurs, uploadLockStep, memOurs, memPlain;
    const std::vector<std::string> small(kUploadsInARow, "small.jpg");
    for (int rep = 0; cpu && rep < o_.reps; ++rep) {
        for (const bool ours : {rep % 2 == 0, rep % 2 != 0}) {
            const std::string &group = ours ? oursCpu_->path() : plainCpu_->path();
            const pid_t pid = ours ? server_ : plain_;
            const double before = settledUsage(group, pid);
            (void)greetingRate(ours ? kServerPort : kPlainPort, o_.greetings, kParallelConnectors);
            const double spent = settledUsage(group, pid) - before;
            (ours ? greetOurs : greetPlain).push_back(spent / o_.greetings * 1e6);
        }
        for (const bool ours : {rep % 2 == 0, rep % 2 != 0}) {
            const std::string &group = ours ? oursCpu_->path() : lockStepCpu_->path();
            const pid_t pid = ours ? server_ : lockStep_;
            const auto deadline = Clock::now() + kRowWait;
            const double before = settledUsage(group, pid);
            constexpr int kConnections = 20;
            for (int c = 0; c < kConnections; ++c) {
                int connects = 0;
                const wire::Fd sock = connectAndGreet(ours ? kServerPort : kLockStepPort, deadline, connects);
                for (int i = 0; i < kUploadsInARow; ++i) {
                    (void)lockStepUploadFromFile(sock.get(), "cpu" + std::to_string(i) + ".jpg", source("small.jpg"),
                                                 deadline);
                }
            }
            const double spent = settledUsage(group, pid) - before;
            (ours ? uploadOurs : uploadLockStep).push_back(spent / (kConnections * kUploadsInARow) * 1e6);
            for (int i = 0; i < kUploadsInARow; ++i) {
                const std::string dir = ours ? served_ : lockStepDir_;
                verifyStored(dir + "/cpu" + std::to_string(i) + ".jpg", small_);
            }
        }
    }
    for (int rep = 0; rep < o_.reps; ++rep) {
        for (const bool ours : {rep % 2 == 0, rep % 2 != 0}) {
            (ours ? memOurs : memPlain)
                .push_back(idleMemoryKiB(ours ? server_ : plain_, ours ? kServerPort : kPlainPort, kIdleConnections) /
                           1024);
            const auto deadline = Clock::now() + kRowWait;
            while (!livingChildren(ours ? server_ : plain_).empty() && Clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
        }
    }
    if (cpu) {
        table_.ratio("CPU per greeted connection, " + std::to_string(o_.greetings) + " by " +
                         std::to_string(kParallelConnectors) + " parallel connectors (all the server's processes)",
                     greetOurs, greetPlain, kMicroseconds, "plain fork server", atMost(1.0));
        table_.ratio("CPU per small upload, " + std::to_string(kUploadsInARow) +
                         " in a row on each of 20 connections, one raw lock-step sender",
                     uploadOurs, uploadLockStep, kMicroseconds, "plain lock-step, aside, flushing", atMost(1.0));
    } else {
        table_.note("CPU rows left out: no cpuacct cgroup could be made for the servers");
    }
    table_.ratio("memory (Pss) of " + std::to_string(kIdleConnections) + " idle connections, the server's processes",
                 memOurs, memPlain, kMib, "plain fork server", atMost(0.85));
}

} // namespace bench
