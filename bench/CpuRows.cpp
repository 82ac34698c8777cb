// The rows about what the server's processes spend: CPU per greeted
// connection and per small upload, and the memory (Pss, every page shared
// among the processes that map it) of 1,000 idle connections, each against
// the plain server that does the same work. CPU is read off a cgroup of
// the server's own (cpuacct), which counts the serving processes too,
// reaped or not; without one the CPU rows are left out and a note says so.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Bench.hpp"
#include "Measures.hpp"
#include "PrivateNetwork.hpp"
#include "RealPrograms.hpp"

namespace bench {
namespace {

// Source addresses they come from, each in a /24 of its own: the server's
// places per block (128 by default) and per network (256 by default, a /24
// of IPv4) would refuse more from one.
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
        from.sin_addr.s_addr = htonl(0x7F000001U + (static_cast<std::uint32_t>(1 + i % kIdleSources) << 8));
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

// The CPU of `count` greeted connections, in microseconds each, of the
// server in `group`.
double greetingCpu(const std::string &group, pid_t server, std::uint16_t port, int count)
{
    const double before = settledUsage(group, server);
    (void)greetingRate(port, count, kParallelConnectors);
    return (settledUsage(group, server) - before) / count * 1e6;
}

constexpr int kSmallUploadConnections = 20;

// The CPU of small uploads, in microseconds each: kUploadsInARow on each
// of kSmallUploadConnections connections, one raw lock-step sender.
double smallUploadCpu(const std::string &group, pid_t server, std::uint16_t port, const std::string &file)
{
    const auto deadline = Clock::now() + kRowWait;
    const double before = settledUsage(group, server);
    for (int c = 0; c < kSmallUploadConnections; ++c) {
        int connects = 0;
        const wire::Fd sock = connectAndGreet(port, deadline, connects);
        for (int i = 0; i < kUploadsInARow; ++i) {
            (void)lockStepUploadFromFile(sock.get(), "cpu" + std::to_string(i) + ".jpg", file, deadline);
        }
    }
    return (settledUsage(group, server) - before) / (kSmallUploadConnections * kUploadsInARow) * 1e6;
}

// What the real server with its log on /dev/null, which costs it nothing,
// spends: CPU per greeted connection and per small upload, greetings per
// second by kParallelConnectors, and the memory of idle connections. In a
// process and a network namespace of their own, since the service port
// here is the real server's. Negative where they cannot be taken.
struct LogOff {
    double greetingCpu = -1;
    double uploadCpu = -1;
    double greetingRate = -1;
    double idleMiB = -1;
};

LogOff withTheLogOff(const std::string &server, const std::string &dir, const std::string &file, int greetings,
                     int idle)
{
    int results[2];
    if (::pipe2(results, O_CLOEXEC) < 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        (void)::close(results[0]);
        LogOff figures;
        try {
            if (private_network::enter()) {
                // Gone after the server: a cgroup with a process left in it
                // cannot be removed.
                std::optional<CpuGroup> group;
                const ServerProcess off({server}, kServerPort, dir, "/dev/null");
                group.emplace(off.pid(), "log-off");
                if (group->valid()) {
                    figures.greetingCpu = greetingCpu(group->path(), off.pid(), kServerPort, greetings);
                    figures.uploadCpu = smallUploadCpu(group->path(), off.pid(), kServerPort, file);
                }
                figures.greetingRate = greetingRate(kServerPort, greetings, kParallelConnectors);
                figures.idleMiB = idleMemoryKiB(off.pid(), kServerPort, idle) / 1024;
            }
        } catch (const std::exception &) {
            figures = LogOff{};
        }
        (void)wire::writeAll(results[1], &figures, sizeof figures);
        std::_Exit(0);
    }
    (void)::close(results[1]);
    LogOff figures;
    std::size_t got = 0;
    while (child > 0 && got < sizeof figures) {
        const ssize_t n = wire::readOnce(results[0], reinterpret_cast<char *>(&figures) + got, sizeof figures - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof figures) {
        figures = LogOff{};
    }
    (void)::close(results[0]);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return figures;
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
    std::vector<double> greetOff, uploadOff, rateOurs, rateOff, memOff;
    const std::string offDir = dir_.path() + "/log-off";
    std::filesystem::create_directories(offDir);
    for (int rep = 0; cpu && rep < o_.reps; ++rep) {
        for (const bool ours : {rep % 2 == 0, rep % 2 != 0}) {
            (ours ? greetOurs : greetPlain)
                .push_back(greetingCpu(ours ? oursCpu_->path() : plainCpu_->path(), ours ? server_ : plain_,
                                       ours ? kServerPort : kPlainPort, o_.greetings));
        }
        for (const bool ours : {rep % 2 == 0, rep % 2 != 0}) {
            (ours ? uploadOurs : uploadLockStep)
                .push_back(smallUploadCpu(ours ? oursCpu_->path() : lockStepCpu_->path(), ours ? server_ : lockStep_,
                                          ours ? kServerPort : kLockStepPort, source("small.jpg")));
            for (int i = 0; i < kUploadsInARow; ++i) {
                verifyStored((ours ? served_ : lockStepDir_) + "/cpu" + std::to_string(i) + ".jpg", small_);
            }
        }
        // The same rate of ours with its log in the file, taken next to it.
        const double rate = greetingRate(kServerPort, o_.greetings, kParallelConnectors);
        const LogOff off = withTheLogOff(o_.server, offDir, source("small.jpg"), o_.greetings, o_.idleConnections);
        if (off.greetingCpu > 0 && off.uploadCpu > 0 && off.greetingRate > 0 && off.idleMiB > 0) {
            greetOff.push_back(off.greetingCpu);
            uploadOff.push_back(off.uploadCpu);
            rateOurs.push_back(rate);
            rateOff.push_back(off.greetingRate);
            memOff.push_back(off.idleMiB);
        }
    }
    for (int rep = 0; rep < o_.reps; ++rep) {
        for (const bool ours : {rep % 2 == 0, rep % 2 != 0}) {
            (ours ? memOurs : memPlain)
                .push_back(idleMemoryKiB(ours ? server_ : plain_, ours ? kServerPort : kPlainPort, o_.idleConnections) /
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
        table_.ratio("CPU per small upload, " + std::to_string(kUploadsInARow) + " in a row on each of " +
                         std::to_string(kSmallUploadConnections) + " connections, one raw lock-step sender",
                     uploadOurs, uploadLockStep, kMicroseconds, "plain lock-step, aside, flushing", atMost(1.0));
        if (greetOff.size() == greetOurs.size()) {
            table_.ratio("... CPU per greeted connection against the same server with its log on /dev/null: what "
                         "the log costs",
                         greetOurs, greetOff, kMicroseconds, "log on /dev/null", Target{});
            table_.ratio("... CPU per small upload against the same server with its log on /dev/null: what the "
                         "log costs",
                         uploadOurs, uploadOff, kMicroseconds, "log on /dev/null", Target{});
            table_.ratio("... greeted connections per second by " + std::to_string(kParallelConnectors) +
                             " parallel connectors against the same server with its log on /dev/null",
                         rateOurs, rateOff, kPerSecond, "log on /dev/null", Target{});
        } else {
            table_.note("the server with its log on /dev/null could not be measured");
        }
    } else {
        table_.note("CPU rows left out: no cpuacct cgroup could be made for the servers");
    }
    table_.ratio("memory (Pss) of " + std::to_string(o_.idleConnections) + " idle connections, the server's processes",
                 memOurs, memPlain, kMib, "plain fork server", atMost(0.85));
    if (cpu && memOff.size() == memOurs.size()) {
        table_.ratio("... the same against the same server with its log on /dev/null: what the log costs", memOurs,
                     memOff, kMib, "log on /dev/null", Target{});
    }
}

} // namespace bench
