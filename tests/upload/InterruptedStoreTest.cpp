// Stores cut short, and what they leave. A stop during a commit waits for
// its final verdict (the flush is slowed by a preloaded stand-in so the stop
// comes in the middle); the temporaries of this host's ended processes are
// removed at start, those of other hosts and of running processes never; a
// temporary whose removal fails while the store is away (a preloaded
// stand-in) is tried again, and what is left is removed by the running
// server's own sweep once the store is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using Names = std::vector<std::string>;

Names temporaries(const std::string &dir)
{
    Names found;
    for (const std::string &name : ts::listDir(dir)) {
        if (name.starts_with(".incoming-")) {
            found.push_back(name);
        }
    }
    return found;
}

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    while (!done()) {
        if (ts::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

enum class Stop { TermToTheServingProcess, InterruptToTheListener };

class StopDuringCommit : public ::testing::TestWithParam<Stop> {
protected:
    ts::TempDir marks_;
    ts::TempDir dir_;
    const ts::ScopedEnv mark_{"SLOW_FLUSH_MARK", marks_.file("commit-begun")};
    const ts::ScopedEnv slow_{"SLOW_FLUSH_MS", "1500"};
    std::optional<ts::ScopedPreload> preload_{UPLOAD_SLOW_FLUSH_LIB};
    ts::ServerProcess server_{dir_.path()};
};

TEST_P(StopDuringCommit, FinishesTheCommitWithItsFinalAckAndThenEnds)
{
    const std::string image = ts::randomBytes(300000, 11);
    ts::Connection connection = openSession();
    const auto size = static_cast<std::int32_t>(image.size());
    ASSERT_EQ(sendMetadata(connection, nameMessage("stopped.jpg"), size, calcChecksum(size)).verdict, "ACK");
    const std::vector<pid_t> serving = ts::childrenOf(server_.process().pid());
    ASSERT_EQ(serving.size(), 1U);
    // The server's probe of its directory at start flushes a file too: only
    // a mark made from now on tells of this upload's commit.
    (void)std::remove(marks_.file("commit-begun").c_str());
    connection.send(image);
    ASSERT_TRUE(waitUntil([&] { return ts::fileExists(marks_.file("commit-begun")); }, 10s));
    if (GetParam() == Stop::TermToTheServingProcess) {
        ASSERT_EQ(::kill(serving[0], SIGTERM), 0);
    } else {
        server_.process().kill(SIGINT);
    }
    EXPECT_EQ(connection.receiveExactly(3, 20s), "ACK") << "the stored file got no verdict";
    EXPECT_TRUE(connection.waitClosed(10s)) << "the stop was not acted on after the verdict";
    EXPECT_TRUE(ts::readFile(dir_.file("stopped.jpg")) == image);
    EXPECT_EQ(temporaries(dir_.path()), Names{});
}

INSTANTIATE_TEST_SUITE_P(Store, StopDuringCommit,
                         ::testing::Values(Stop::TermToTheServingProcess, Stop::InterruptToTheListener),
                         [](const ::testing::TestParamInfo<Stop> &info) {
                             return info.param == Stop::TermToTheServingProcess ? "TermToTheServingProcess"
                                                                                : "InterruptToTheListener";
                         });

// This host's name as the server puts it in temporary names.
std::string hostInNames()
{
    char host[65] = {};
    if (::gethostname(host, sizeof host - 1) < 0) {
        return "unknown-host";
    }
    std::string name;
    for (const char *c = host; *c != '\0'; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           *c == '.' || *c == '-' || *c == '_';
        name += plain ? *c : '_';
    }
    return name.empty() ? "unknown-host" : name;
}

pid_t endedProcess()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    return pid;
}

TEST(TemporarySweep, AtStartRemovesOnlyThoseOfThisHostsEndedProcesses)
{
    ts::TempDir dir;
    const std::string host = hostInNames();
    const std::string ended = std::to_string(endedProcess());
    const std::string running = std::to_string(::getpid());
    const std::string dead = ".incoming-" + host + "-" + ended + "-0123456789abcdef";
    const Names kept = {
        ".incoming-" + host + "-" + running + "-0123456789abcdef",   // a running process's
        ".incoming-" + host + "x-" + ended + "-0123456789abcdef",    // another host's
        ".incoming-other-host-" + ended + "-0123456789abcdef",       // another host's
        ".incoming-" + host + "-" + ended + "-not-a-tag",            // not made by an upload
        "pic.jpg",
    };
    ts::writeFile(dir.file(dead), "left by a killed server");
    for (const std::string &name : kept) {
        ts::writeFile(dir.file(name), "kept");
    }
    ts::ServerProcess server(dir.path());
    EXPECT_TRUE(server.out().waitFor("server: removed " + dead + ", left by process " + ended +
                                     ", which no longer runs\n"))
        << server.out().text();
    EXPECT_TRUE(server.out().waitFor("waiting for connections"));
    Names expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ts::listDir(dir.path()), expected);
    EXPECT_EQ(occurrences(server.out().text(), "server: removed"), 1U) << server.out().text();
}

// The removal of a temporary fails while the store is away: the serving
// process tries again; once the store is back, what is left goes, by the
// process itself or by the running server's sweep within a minute or so.
class StoreAway : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ts::writeFile(flag_, ""); }

    ts::TempDir marks_;
    ts::TempDir dir_;
    const std::string flag_ = marks_.file("store-away");
    const ts::ScopedEnv away_{"FAILING_UNLINK_WHILE", flag_};
    const ts::ScopedEnv failing_{"FAILING_FLUSH_OF", "file"};
    std::optional<ts::ScopedPreload> preload_{std::string(UPLOAD_FAILING_UNLINK_LIB) + ":" +
                                              UPLOAD_FAILING_FLUSH_LIB + ":" + UPLOAD_NO_UNNAMED_FILES_LIB};
    std::optional<ts::ServerProcess> server_;
};

TEST_P(StoreAway, ATemporaryLeftIsRemovedOnceTheStoreIsBack)
{
    const bool backSoon = GetParam();
    server_.emplace(dir_.path());
    ts::Connection connection = openSession();
    EXPECT_EQ(upload(connection, "away.jpg", ts::randomBytes(20000, 12)), "ACKRST");
    ASSERT_TRUE(waitUntil([&] { return !temporaries(dir_.path()).empty(); }, 10s));
    if (backSoon) {
        // Back while the serving process still tries: it removes it itself.
        ::unlink(flag_.c_str());
        EXPECT_TRUE(waitUntil([&] { return temporaries(dir_.path()).empty(); }, 10s))
            << "the serving process did not try again";
        EXPECT_EQ(occurrences(server_->err().text(), "cannot remove"), 0U) << server_->err().text();
        return;
    }
    EXPECT_TRUE(server_->err().waitFor("; the sweep of this host's temporaries removes it once this process has ended\n"))
        << server_->err().text();
    EXPECT_EQ(temporaries(dir_.path()).size(), 1U);
    connection.close();
    EXPECT_TRUE(waitUntil([&] { return ts::childrenOf(server_->process().pid()).empty(); }, 10s));
    ::unlink(flag_.c_str());
    // The listener's sweep runs every minute.
    EXPECT_TRUE(server_->out().waitFor("server: removed .incoming-", 90s)) << server_->out().text();
    EXPECT_EQ(temporaries(dir_.path()), Names{});
}

INSTANTIATE_TEST_SUITE_P(Store, StoreAway, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "BackWhileTheProcessTries" : "BackAfterTheProcessEnded";
                         });

} // namespace
