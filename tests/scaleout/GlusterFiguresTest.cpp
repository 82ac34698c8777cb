// Figures of uploads through GlusterFS: uploads a second through the
// balancer to one and to two server hosts, on a distributed-replicated
// volume (2 x 3: two replica sets, each with a brick on every storage
// host), and how many stored names the volume had to give a link file (a
// zero-byte pointer on the set the name hashes to, left when a file is
// renamed from a name that hashes to the other set). Printed for the record
// and for deploy/scale-out.md; only the uploads' success is judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>


#include "GlusterSupport.hpp"

namespace {

using namespace scaleout;

constexpr int kAgentPort = 26387;
constexpr int kUploads = 150;
constexpr std::size_t kUploadSize = 100000;
constexpr int kRuns = 3;

// A DHT link file: no data, no permission bits, the sticky bit alone.
bool isLinkFile(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
           (st.st_mode & 07777) == S_ISVTX;
}

// CPU seconds used so far by the volume's processes (bricks, and the FUSE
// clients with the self-heal daemons), by the servers' listeners with the
// serving processes they have waited for, and by the clients this process
// has waited for. (Other programs named "server" may run on the machine:
// only these listeners count.)
std::map<std::string, double> cpuSeconds(const std::vector<pid_t> &listeners)
{
    std::map<std::string, double> used;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) {
        return used;
    }
    while (const struct dirent *entry = ::readdir(proc)) {
        const std::string stat = ts::readFile("/proc/" + std::string{entry->d_name} + "/stat");
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::string command = stat.substr(open + 1, close - open - 1);
        const bool listener = std::find(listeners.begin(), listeners.end(),
                                        static_cast<pid_t>(std::atol(entry->d_name))) != listeners.end();
        if (listener) {
            command = "server";
        } else if (command != "glusterfsd" && command != "glusterfs") {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 17 && fields >> field; ++i) {
            if (i >= 14) {
                ticks += std::stod(field); // utime, stime, cutime, cstime
            }
        }
        used[command] += ticks / tick;
    }
    (void)::closedir(proc);
    struct rusage children{};
    (void)::getrusage(RUSAGE_CHILDREN, &children);
    used["client"] = static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
                     static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6;
    return used;
}

TEST(GlusterFsFigures, UploadsASecondThroughOneAndTwoServerHostsAndLinkFilesLeft)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "figures are measured in the build without sanitizers";
#endif
    std::optional<StorageArrangement> arrangement;
    try {
        arrangement.emplace(std::vector<std::string>{"--agent-port=" + std::to_string(kAgentPort)},
                            VolumeShape{2});
    } catch (const NoCluster &missing) {
        GTEST_SKIP() << "GlusterFS arrangement not available: " << missing.why;
    } catch (const NoNamespaces &missing) {
        GTEST_SKIP() << "GlusterFS arrangement needs namespaces: " << missing.why;
    }
    UploadDriver driver(arrangement->clients(), arrangement->clientDir(), 32);
    std::uint32_t seed = 3700;
    std::vector<std::string> stored;
    for (const int hosts : {2, 1}) {
        if (hosts == 1) {
            ASSERT_EQ(arrangement->askBalancer("set server image_servers/" + serverName(1) + " state maint"), "\n");
        }
        std::vector<double> rates;
        const std::vector<pid_t> listeners{arrangement->server(0).listenerPid(), arrangement->server(1).listenerPid()};
        const std::map<std::string, double> before = cpuSeconds(listeners);
        for (int run = 0; run < kRuns; ++run) {
            std::vector<Upload *> batch;
            for (int i = 0; i < kUploads; ++i) {
                batch.push_back(&driver.add(ts::randomBytes(kUploadSize, seed++)));
            }
            const auto started = ts::Clock::now();
            ASSERT_TRUE(driver.drain(300s)) << driver.unfinished();
            const double seconds = std::chrono::duration<double>(ts::Clock::now() - started).count();
            for (const Upload *upload : batch) {
                EXPECT_TRUE(upload->succeeded) << upload->transcript();
                stored.push_back(upload->storedName());
            }
            rates.push_back(kUploads / seconds);
        }
        const std::map<std::string, double> after = cpuSeconds(listeners);
        std::string cpu;
        for (const auto &[kind, seconds] : after) {
            const auto was = before.find(kind);
            const double spent = seconds - (was == before.end() ? 0.0 : was->second);
            char item[96];
            (void)std::snprintf(item, sizeof item, "%s%s %.1f", cpu.empty() ? "" : ", ", kind.c_str(),
                                1000.0 * spent / (kRuns * kUploads));
            cpu += item;
        }
        std::printf("GlusterFS 2 x 3, %d server host%s: CPU ms per upload: %s\n", hosts, hosts == 1 ? "" : "s",
                    cpu.c_str());
        std::sort(rates.begin(), rates.end());
        std::printf("GlusterFS 2 x 3, %d server host%s, %d uploads of %zu bytes by 32 clients: %.1f uploads/s "
                    "(median of %d; %.1f-%.1f)\n",
                    hosts, hosts == 1 ? "" : "s", kUploads, kUploadSize, rates[kRuns / 2], kRuns, rates.front(),
                    rates.back());
        RecordProperty("uploads_per_second_" + std::to_string(hosts) + "_hosts",
                       std::to_string(rates[kRuns / 2]));
    }
    int links = 0;
    for (const std::string &name : stored) {
        for (int set = 0; set < arrangement->replicaSets(); ++set) {
            links += isLinkFile(arrangement->storage(0).brickOfSet(set) + "/" + name) ? 1 : 0;
        }
    }
    std::printf("GlusterFS 2 x 3: %d of %zu stored names have a link file\n", links, stored.size());
    RecordProperty("link_files", links);
}

} // namespace
