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
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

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
