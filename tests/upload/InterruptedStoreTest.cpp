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
#include <filesystem>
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

// The number of this process's process-id namespace, as /proc shows it.
std::string pidNamespace()
{
    char link[64] = {};
    if (::readlink("/proc/self/ns/pid", link, sizeof link - 1) <= 0) {
        return "unknown";
    }
    const std::string text = link;
    const std::size_t open = text.find('[');
    return open == std::string::npos ? "unknown" : text.substr(open + 1, text.size() - open - 2);
}

// What names a file as this host's and namespace's: "<host>-<pidns>".
std::string ownerInNames() { return hostInNames() + "-" + pidNamespace(); }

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

constexpr const char *kTag = "-0123456789abcdef";

TEST(TemporarySweep, AtStartRemovesOnlyThoseOfThisHostsAndNamespacesEndedProcesses)
{
    ts::TempDir dir;
    const std::string owner = ownerInNames();
    const std::string ended = std::to_string(endedProcess());
    const std::string running = std::to_string(::getpid());
    const Names dead = {
        ".incoming-" + owner + "-" + ended + kTag, // an upload's, killed
        ".probe-" + owner + "-" + ended,          // a probe's, killed
    };
    const Names kept = {
        ".incoming-" + owner + "-" + running + kTag,                             // a running process's
        ".probe-" + owner + "-" + running,                                       // a running probe's
        ".incoming-" + hostInNames() + "x-" + pidNamespace() + "-" + ended + kTag, // another host's
        ".incoming-other-host-" + pidNamespace() + "-" + ended + kTag,           // another host's
        ".incoming-" + hostInNames() + "-1" + pidNamespace() + "-" + ended + kTag, // another namespace's
        ".probe-" + hostInNames() + "-1" + pidNamespace() + "-" + ended,         // another namespace's
        ".incoming-" + hostInNames() + "-" + ended + kTag,  // of a server that named no namespace
        ".incoming-" + owner + "-" + ended + "-not-a-tag",  // not made by an upload
        "pic.jpg",
    };
    for (const std::string &name : dead) {
        ts::writeFile(dir.file(name), "left by a killed server");
    }
    for (const std::string &name : kept) {
        ts::writeFile(dir.file(name), "kept");
    }
    ts::ServerProcess server(dir.path());
    for (const std::string &name : dead) {
        EXPECT_TRUE(server.out().waitFor("server: removed " + name + ", left by process " + ended +
                                         ", which no longer runs\n"))
            << server.out().text();
    }
    EXPECT_TRUE(server.out().waitFor("waiting for connections"));
    Names expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ts::listDir(dir.path()), expected);
    EXPECT_EQ(occurrences(server.out().text(), "server: removed"), dead.size()) << server.out().text();
}

// Another user's server on the same directory: its running processes may
// not be signalled (EPERM), which says nothing of their end.
TEST(TemporarySweep, NeverRemovesThoseOfARunningProcessItMayNotSignal)
{
    const ts::UnprivilegedServers how = ts::unprivilegedServers();
    if (!how.unavailable.empty() || !how.user) {
        GTEST_SKIP() << "needs a server of another user than the test's " << how.unavailable;
    }
    ts::TempDir binDir;
    ASSERT_EQ(::chmod(binDir.path().c_str(), 0755), 0);
    const std::string binary = binDir.file("server");
    std::filesystem::copy_file(ts::serverBinary(), binary);
    std::filesystem::permissions(binary, std::filesystem::perms(0755));
    ts::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string owner = ownerInNames();
    const std::string ended = std::to_string(endedProcess());
    // The test runs as root or as another user than the server: either way
    // the server may not signal it, and it runs.
    const std::string theirs = ".incoming-" + owner + "-" + std::to_string(::getpid()) + kTag;
    const std::string dead = ".incoming-" + owner + "-" + ended + kTag;
    ts::writeFile(dir.file(theirs), "an upload in flight");
    ts::writeFile(dir.file(dead), "left by a killed server");
    ts::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.stdinFromPipe = false;
    options.setup.user = how.user;
    ts::Process server({binary}, options);
    // The sweep has run once the dead one's line is out.
    ASSERT_TRUE(server.out.waitFor("server: removed " + dead)) << server.out.text() << server.err.text();
    ASSERT_TRUE(server.out.waitFor("waiting for connections")) << server.err.text();
    EXPECT_TRUE(ts::fileExists(dir.file(theirs))) << server.out.text();
    EXPECT_EQ(occurrences(server.out.text(), "server: removed"), 1U) << server.out.text();
}

// Two servers on one directory and host, in two process-id namespaces (as
// containers sharing a volume are): the process id in one's temporary names
// a process the other cannot see. The second server's sweep at its start
// must leave the first one's upload in flight alone.
TEST(TemporarySweep, LeavesTheUploadOfAServerInAnotherPidNamespaceAlone)
{
    const std::string unshare = ts::findProgram({"/usr/bin/unshare", "/bin/unshare"});
    if (unshare.empty()) {
        GTEST_SKIP() << "unshare is not installed";
    }
    ts::TempDir dir;
    std::optional<ts::Process> first;
    {
        // Its uploads have named temporaries from the start.
        const ts::ScopedPreload named{UPLOAD_NO_UNNAMED_FILES_LIB};
        ts::ProcessOptions options;
        options.workingDirectory = dir.path();
        first.emplace(std::vector<std::string>{unshare, "--pid", "--fork", "--kill-child", ts::serverBinary()},
                      options);
    }
    if (!first->out.waitFor("server: waiting for connections...\n")) {
        const std::optional<int> status = first->waitExit(1s);
        if (status && first->err.text().find("unshare") != std::string::npos) {
            GTEST_SKIP() << "no process-id namespace to be had: " << first->err.text();
        }
        FAIL() << "the first server did not start: " << first->out.text() << first->err.text();
    }
    const std::string image = ts::randomBytes(200000, 34);
    const auto size = static_cast<std::int32_t>(image.size());
    ts::Connection connection = openSession();
    ASSERT_EQ(sendMetadata(connection, nameMessage("inflight.jpg"), size, calcChecksum(size)).verdict, "ACK");
    connection.send(image.substr(0, image.size() / 2));
    ASSERT_TRUE(waitUntil([&] { return temporaries(dir.path()).size() == 1; }, 10s));
    // Its own network too: the service port is the first server's here.
    ts::ProcessOptions options;
    options.workingDirectory = dir.path();
    ts::Process second({unshare, "--pid", "--net", "--fork", "--kill-child", ts::serverBinary()}, options);
    ASSERT_TRUE(second.out.waitFor("server: waiting for connections...\n")) << second.out.text() << second.err.text();
    EXPECT_EQ(temporaries(dir.path()).size(), 1U) << second.out.text();
    EXPECT_EQ(occurrences(second.out.text(), "server: removed"), 0U) << second.out.text();
    EXPECT_EQ(sendData(connection, image.substr(image.size() / 2)), "ACK") << first->err.text();
    EXPECT_TRUE(ts::readFile(dir.file("inflight.jpg")) == image);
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
    // Only a process that has ended leaves its temporary to the sweep.
    ASSERT_TRUE(waitUntil([&] { return ts::childrenOf(server_->process().pid()).empty(); }, 30s));
    ::unlink(flag_.c_str());
    // The listener's sweep runs a minute after its start and every minute
    // after: the first one after the store is back removes it.
    EXPECT_TRUE(waitUntil([&] { return temporaries(dir_.path()).empty(); }, 100s)) << server_->out().text();
    EXPECT_TRUE(server_->out().waitFor("server: removed .incoming-")) << server_->out().text();
}

INSTANTIATE_TEST_SUITE_P(Store, StoreAway, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "BackWhileTheProcessTries" : "BackAfterTheProcessEnded";
                         });

} // namespace
