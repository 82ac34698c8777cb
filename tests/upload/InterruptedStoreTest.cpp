// Stores cut short, and what they leave. A stop during a commit waits for
// its final verdict (the flush is slowed by a preloaded stand-in so the stop
// comes in the middle); the temporaries of this host's ended processes are
// removed at start, those of other hosts and of running processes never;
// those whose process id says nothing here (another namespace's, the
// version before's) once they are old and no process holds them, never
// while a process does, however old, nor where the file system has no
// locks; a temporary whose removal fails while the store is away (a
// preloaded stand-in) is tried again, and what is left is removed by the
// running server's own sweep once the store is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "Wire.hpp"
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

// Every file here was just written: what its age and its lock decide
// is UnheldLeftovers' concern below.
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

// Sets a file's modification time an hour back, as an hour without a
// write would: older than any age after which a sweep may take it.
void ageByAnHour(const std::vector<std::string> &paths)
{
    const std::string touch = ts::findProgram({"/usr/bin/touch", "/bin/touch"});
    ASSERT_FALSE(touch.empty()) << "touch is not installed";
    std::vector<std::string> argv{touch, "-h", "-d", "1 hour ago"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    std::string output;
    ASSERT_TRUE(ts::runToEnd(argv, &output)) << output;
}

bool unchangedForAnHourOrSo(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && st.st_mtime < ::time(nullptr) - 50 * 60;
}

// Another open of the file, holding the lock a running upload's process
// holds on its temporary, for as long as it lives.
wire::Fd holdAsAnUploadDoes(const std::string &path)
{
    wire::Fd fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &whole), 0) << path << ": " << std::strerror(errno);
    return fd;
}

bool gone(pid_t pid)
{
    const std::string stat = ts::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The process id in ".incoming-<host>-<pidns>-<pid>-<tag>...".
std::string processInName(const std::string &name)
{
    std::string rest = name.substr(std::string{".incoming-"}.size() + hostInNames().size() + 1);
    rest = rest.substr(rest.find('-') + 1);
    return rest.substr(0, rest.find('-'));
}

// Two servers on one directory and host, in two process-id namespaces (as
// containers sharing a volume are): the process id in one's temporary names
// a process the other cannot see. The first server's upload is half-way,
// its temporary unchanged for what looks like an hour; the second server's
// sweep at its start leaves it while the first one's process holds it, and
// removes it once that process was killed.
class ServerInAnotherPidNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        unshare_ = ts::findProgram({"/usr/bin/unshare", "/bin/unshare"});
        if (unshare_.empty()) {
            GTEST_SKIP() << "unshare is not installed";
        }
        {
            // Its uploads have named temporaries from the start.
            const ts::ScopedPreload named{UPLOAD_NO_UNNAMED_FILES_LIB};
            ts::ProcessOptions options;
            options.workingDirectory = dir_.path();
            first_.emplace(std::vector<std::string>{unshare_, "--pid", "--fork", "--kill-child", ts::serverBinary()},
                           options);
        }
        if (!first_->out.waitFor("server: waiting for connections...\n")) {
            const std::optional<int> status = first_->waitExit(1s);
            if (status && first_->err.text().find("unshare") != std::string::npos) {
                GTEST_SKIP() << "no process-id namespace to be had: " << first_->err.text();
            }
            FAIL() << "the first server did not start: " << first_->out.text() << first_->err.text();
        }
        connection_.emplace(openSession());
        ASSERT_EQ(sendMetadata(*connection_, nameMessage("inflight.jpg"), size_, calcChecksum(size_)).verdict, "ACK");
        connection_->send(image_.substr(0, half_));
        ASSERT_TRUE(waitUntil([&] { return temporaries(dir_.path()).size() == 1; }, 10s));
        temporary_ = temporaries(dir_.path())[0];
        // All of the first half written: nothing changes it from here on.
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::file_size(dir_.file(temporary_)) == half_; }, 10s));
        ageByAnHour({dir_.file(temporary_)});
    }

    // Its own network too: the service port is the first server's here.
    ts::Process startSecond()
    {
        ts::ProcessOptions options;
        options.workingDirectory = dir_.path();
        return ts::Process({unshare_, "--pid", "--net", "--fork", "--kill-child", ts::serverBinary()}, options);
    }

    std::string unshare_;
    ts::TempDir dir_;
    std::optional<ts::Process> first_;
    const std::string image_ = ts::randomBytes(200000, 34);
    const std::int32_t size_ = static_cast<std::int32_t>(image_.size());
    const std::size_t half_ = image_.size() / 2;
    std::optional<ts::Connection> connection_;
    std::string temporary_;
};

TEST_F(ServerInAnotherPidNamespace, LeavesItsUploadInFlightAloneHoweverOldItsFileLooks)
{
    ts::Process second = startSecond();
    ASSERT_TRUE(second.out.waitFor("server: waiting for connections...\n")) << second.out.text() << second.err.text();
    EXPECT_EQ(temporaries(dir_.path()), Names{temporary_}) << second.out.text();
    EXPECT_EQ(occurrences(second.out.text(), "server: removed"), 0U) << second.out.text();
    EXPECT_TRUE(unchangedForAnHourOrSo(dir_.file(temporary_))) << "the upload wrote after its file was aged";
    EXPECT_EQ(sendData(*connection_, image_.substr(half_)), "ACK") << first_->err.text();
    EXPECT_TRUE(ts::readFile(dir_.file("inflight.jpg")) == image_);
}

TEST_F(ServerInAnotherPidNamespace, RemovesTheTemporaryItsKilledServerLeft)
{
    const std::vector<pid_t> listener = ts::childrenOf(first_->pid());
    ASSERT_EQ(listener.size(), 1U);
    std::vector<pid_t> serving = ts::childrenOf(listener[0]);
    // The server's own helpers (its log's writer) are its children too:
    // every one goes with the namespace.
    first_->kill(SIGKILL);
    ASSERT_TRUE(first_->waitExit(10s).has_value());
    serving.push_back(listener[0]);
    for (const pid_t pid : serving) {
        ASSERT_TRUE(waitUntil([&] { return gone(pid); }, 10s)) << "process " << pid << " outlived its namespace";
    }
    ASSERT_EQ(temporaries(dir_.path()), Names{temporary_});
    ts::Process second = startSecond();
    EXPECT_TRUE(second.out.waitFor("server: removed " + temporary_ + ", left by process " +
                                   processInName(temporary_) +
                                   " of another process-id namespace; no process holds it\n"))
        << second.out.text();
    ASSERT_TRUE(second.out.waitFor("server: waiting for connections...\n")) << second.out.text() << second.err.text();
    EXPECT_EQ(temporaries(dir_.path()), Names{});
    EXPECT_EQ(occurrences(second.out.text(), "server: removed"), 1U) << second.out.text();
}

// An upload replaces an image unchanged for an hour: its commit exchanges
// the two names, and the older file sits under the temporary name until the
// committing process removes it (a preloaded stand-in holds the commit
// there). A server in another process-id namespace that sweeps meanwhile
// must leave it: the committing process holds it, as its own.
TEST(TemporarySweep, LeavesTheOlderFileThatACommitsExchangePutUnderItsTemporaryName)
{
    const std::string unshare = ts::findProgram({"/usr/bin/unshare", "/bin/unshare"});
    if (unshare.empty()) {
        GTEST_SKIP() << "unshare is not installed";
    }
    ts::TempDir marks;
    ts::TempDir dir;
    ts::writeFile(marks.file("hold"), "");
    ts::writeFile(dir.file("pic.jpg"), "the older image");
    ageByAnHour({dir.file("pic.jpg")});
    const ts::ScopedEnv mark{"PAUSED_EXCHANGE_MARK", marks.file("exchanged")};
    const ts::ScopedEnv hold{"PAUSED_EXCHANGE_WHILE", marks.file("hold")};
    std::optional<ts::ScopedPreload> paused{UPLOAD_PAUSED_EXCHANGE_LIB};
    ts::ServerProcess first(dir.path());
    paused.reset();
    ts::Connection connection = openSession();
    const std::string image = ts::randomBytes(50000, 36);
    const auto size = static_cast<std::int32_t>(image.size());
    ASSERT_EQ(sendMetadata(connection, nameMessage("pic.jpg"), size, calcChecksum(size)).verdict, "ACK");
    connection.send(image);
    ASSERT_TRUE(waitUntil([&] { return ts::fileExists(marks.file("exchanged")); }, 20s)) << first.err().text();
    const Names held = temporaries(dir.path());
    ASSERT_EQ(held.size(), 1U);
    ASSERT_TRUE(ts::readFile(dir.file(held[0])) == "the older image");
    ASSERT_TRUE(unchangedForAnHourOrSo(dir.file(held[0])));
    ts::ProcessOptions options;
    options.workingDirectory = dir.path();
    ts::Process second({unshare, "--pid", "--net", "--fork", "--kill-child", ts::serverBinary()}, options);
    if (!second.out.waitFor("server: waiting for connections...\n")) {
        const std::optional<int> status = second.waitExit(1s);
        if (status && second.err.text().find("unshare") != std::string::npos) {
            GTEST_SKIP() << "no process-id namespace to be had: " << second.err.text();
        }
        FAIL() << "the second server did not start: " << second.out.text() << second.err.text();
    }
    EXPECT_EQ(occurrences(second.out.text(), "server: removed"), 0U) << second.out.text();
    EXPECT_EQ(temporaries(dir.path()), held);
    (void)std::remove(marks.file("hold").c_str());
    EXPECT_EQ(connection.receiveExactly(3, 20s), "ACK") << first.err().text();
    EXPECT_TRUE(ts::readFile(dir.file("pic.jpg")) == image);
    EXPECT_EQ(temporaries(dir.path()), Names{});
    EXPECT_EQ(occurrences(first.err().text(), "the replaced file stays"), 0U) << first.err().text();
}

// Files of this host that the test makes as servers of other namespaces, of
// the version before, or of this namespace make them, some held as a running
// upload holds its temporary, some unchanged for an hour: the server's sweep
// at start removes those that are old and that nobody holds, each with a
// line that says why, and those of ended processes of its own namespace by
// their process id as before. On a file system without locks (a preloaded
// stand-in) it can lock none, so it leaves every one it would judge by its
// lock, and its uploads are stored all the same.
class UnheldLeftovers : public ::testing::TestWithParam<bool> {};

TEST_P(UnheldLeftovers, AreRemovedOnceOldWhereTheyCanBeLocked)
{
    const bool locks = GetParam();
    ts::TempDir dir;
    const std::string host = hostInNames();
    const std::string thisNamespace = pidNamespace();
    const std::string otherNamespace = "1" + thisNamespace;
    const std::string ended = std::to_string(endedProcess());
    const std::string running = std::to_string(::getpid());
    enum State { Old, OldAndHeld, Young };
    const std::string ofAnother = " of another process-id namespace; no process holds it\n";
    const std::string untold = " of a process-id namespace its name does not tell; no process holds it\n";
    const std::string inUseAgain = " of this process-id namespace, whose id is in use again; no process holds it\n";
    const std::string noLongerRuns = ", which no longer runs\n";
    const struct {
        std::string name;
        State state;
        std::string why; // empty: left
        bool needsLocks;
    } cases[] = {
        {".incoming-" + host + "-" + otherNamespace + "-" + ended + kTag + ".photo.jpg", Old, ofAnother, true},
        {".probe-" + host + "-" + otherNamespace + "-" + ended, Old, ofAnother, true},
        {".incoming-" + host + "-" + otherNamespace + "-" + ended + "-1123456789abcdef", OldAndHeld, "", true},
        {".incoming-" + host + "-" + otherNamespace + "-" + ended + "-2123456789abcdef", Young, "", true},
        // As the version before named them.
        {".incoming-" + host + "-" + ended + kTag, Old, untold, true},
        {".probe-" + host + "-" + ended, Old, untold, true},
        {".incoming-" + host + "-" + ended + "-1123456789abcdef", OldAndHeld, "", true},
        // Of a server that could not tell its namespace.
        {".incoming-" + host + "-0-" + ended + kTag, Old, untold, true},
        // Of this namespace: a process of the file's id runs, but holds it
        // not (its maker is gone, and the id was given again).
        {".incoming-" + host + "-" + thisNamespace + "-" + running + kTag, Old, inUseAgain, true},
        {".incoming-" + host + "-" + thisNamespace + "-" + running + "-1123456789abcdef", OldAndHeld, "", true},
        {".incoming-" + host + "-" + thisNamespace + "-" + ended + kTag, Young, noLongerRuns, false},
        // Not this host's, or not as a server names them.
        {".incoming-other-host-" + otherNamespace + "-" + ended + kTag, Old, "", true},
        {".incoming-" + host + "x-" + otherNamespace + "-" + ended + kTag, Old, "", true},
        {".incoming-" + host + "-" + otherNamespace + "-" + ended + "-not-a-tag", Old, "", true},
        {"pic.jpg", Old, "", true},
    };
    std::vector<std::string> aged;
    std::vector<wire::Fd> held;
    Names expected;
    for (const auto &c : cases) {
        ts::writeFile(dir.file(c.name), "left by a server");
        if (c.state != Young) {
            aged.push_back(dir.file(c.name));
        }
        if (c.state == OldAndHeld) {
            held.push_back(holdAsAnUploadDoes(dir.file(c.name)));
        }
        if (c.why.empty() || (c.needsLocks && !locks)) {
            expected.push_back(c.name);
        }
    }
    ageByAnHour(aged);
    // Its uploads have named temporaries from the start.
    const ts::ScopedPreload standIns{locks ? std::string(UPLOAD_NO_UNNAMED_FILES_LIB)
                                           : std::string(UPLOAD_NO_LOCKS_LIB) + ":" + UPLOAD_NO_UNNAMED_FILES_LIB};
    ts::ServerProcess server(dir.path());
    EXPECT_TRUE(server.out().waitFor("waiting for connections")) << server.out().text();
    std::size_t removed = 0;
    for (const auto &c : cases) {
        if (!c.why.empty() && (locks || !c.needsLocks)) {
            SCOPED_TRACE(c.name);
            const std::string pid = c.why == ofAnother || c.why == untold || c.why == noLongerRuns
                                        ? ended
                                        : running;
            EXPECT_EQ(occurrences(server.out().text(), "server: removed " + c.name + ", left by process " + pid + c.why),
                      1U)
                << server.out().text();
            ++removed;
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ts::listDir(dir.path()), expected) << server.out().text();
    EXPECT_EQ(occurrences(server.out().text(), "server: removed"), removed) << server.out().text();
    // Its own uploads, whose temporaries it can lock or not.
    ts::Connection connection = openSession();
    const std::string image = ts::randomBytes(100000, 35);
    EXPECT_EQ(upload(connection, "after.jpg", image), "ACKACK") << server.err().text();
    EXPECT_TRUE(ts::readFile(dir.file("after.jpg")) == image);
}

INSTANTIATE_TEST_SUITE_P(Store, UnheldLeftovers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "WithLocks" : "OnAFileSystemWithoutLocks";
                         });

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
