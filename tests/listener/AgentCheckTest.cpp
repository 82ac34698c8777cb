// The balancer's agent check, met as HAProxy meets it: a connection to the
// agent port and the one line the server writes on it, while the upload
// directory works, after it has gone and once it is back, after an upload
// failed as a store that is gone fails, while a probe fails or hangs, and
// while the listener stops with a session still held.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ListenerSupport.hpp"
#include "Loopback.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace listener_testing;
namespace ut = upload_testing;

constexpr std::uint16_t kAgentPort = 26387;
// The probe runs every 2 s and may take 3 s: a verdict changes within
// seconds; this bound only ends a test that would hang.
constexpr auto kVerdictWait = 20s;
constexpr const char *kUp = "up 100%\n";
constexpr const char *kStopping = "0%\n";

// One agent check: connect, read the line, see the server close. Empty
// when nothing listens.
std::string askAgent()
{
    const int fd = loopback::connectOnce(kAgentPort, ts::Clock::now() + 5s);
    if (fd < 0) {
        return {};
    }
    ts::Connection connection(fd);
    return connection.receiveUntilClosed(5s);
}

// Asks until the answer is `expected` or the bound passes; the last answer.
std::string answerOnceItIs(const std::string &expected)
{
    const auto deadline = ts::Clock::now() + kVerdictWait;
    std::string answer = askAgent();
    while (answer != expected && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        answer = askAgent();
    }
    return answer;
}

class AgentCheck : public ::testing::Test {
protected:
    // `fault`: a way for the store to fail (StoreFaults.cpp), none when
    // empty.
    void start(const std::vector<std::string> &options, const std::string &fault = {})
    {
        std::vector<std::string> argv{ts::serverBinary()};
        argv.insert(argv.end(), options.begin(), options.end());
        ts::ProcessOptions processOptions;
        processOptions.workingDirectory = store_;
        std::optional<ts::ScopedPreload> preload;
        std::optional<ts::ScopedEnv> which;
        const ts::ScopedEnv flag{"STORE_FAULT_WHILE", hangFlag_};
        const ts::ScopedEnv mark{"STORE_FAULT_MARK", hangMark_};
        if (!fault.empty()) {
            preload.emplace(LISTENER_STORE_FAULTS_LIB);
            which.emplace("STORE_FAULT", fault);
        }
        server_.emplace(argv, processOptions);
        ASSERT_TRUE(server_->out.waitFor(kWaitingLine)) << server_->err.text();
    }

    static bool waitForFile(const std::string &path)
    {
        for (const auto until = ts::Clock::now() + kVerdictWait; ts::Clock::now() < until;) {
            if (ts::fileExists(path)) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    ts::TempDir dir_;
    std::string store_ = dir_.file("store");
    ts::TempDir marks_;
    std::string hangFlag_ = marks_.file("hang");
    std::string hangMark_ = marks_.file("probe");
    std::optional<ts::Process> server_;

    void SetUp() override { ASSERT_EQ(::mkdir(store_.c_str(), 0755), 0); }
};

TEST_F(AgentCheck, UpWhileTheDirectoryTakesFilesDownWhileItIsGoneUpOnceItIsMadeAgain)
{
    start({"--agent-port=" + std::to_string(kAgentPort)});
    EXPECT_EQ(answerOnceItIs(kUp), kUp) << server_->out.text();
    // The probe leaves nothing behind: its file is there only while it runs
    // (each has a name of its own, so leftovers would pile up).
    std::vector<std::string> names = ts::listDir(store_);
    for (const auto until = ts::Clock::now() + 5s; !names.empty() && ts::Clock::now() < until;
         names = ts::listDir(store_)) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
    // Removed under the running server (as a mount that lost its volume, no
    // file can be made in it); the probe's own file may be there a moment.
    const auto deadline = ts::Clock::now() + 5s;
    while (::rmdir(store_.c_str()) < 0) {
        ASSERT_EQ(errno, ENOTEMPTY);
        ASSERT_LT(ts::Clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(answerOnceItIs("down\n"), "down\n") << server_->out.text();
    EXPECT_TRUE(server_->out.waitFor("agent check: the upload directory cannot take a file (create a file: No such "
                                     "file or directory): the balancer is told down\n"))
        << server_->out.text();
    // The log names the directory, and what brings it back.
    EXPECT_TRUE(server_->out.waitFor("agent check: the upload directory " + store_ +
                                     " is gone: uploads are refused until a directory is made there again, which "
                                     "the server then opens by itself\n"))
        << server_->out.text();
    // Down for the balancer, yet the server still answers whoever comes.
    {
        ts::Connection session = connectTo("127.0.0.1");
        EXPECT_NE(session.receiveSome().find("Welcome User!"), std::string::npos);
    }
    // Made again at the same path: taken without a restart, and uploads
    // land there.
    ASSERT_EQ(::mkdir(store_.c_str(), 0755), 0);
    EXPECT_EQ(answerOnceItIs(kUp), kUp) << server_->out.text();
    EXPECT_TRUE(server_->out.waitFor("agent check: the upload directory " + store_ + " is opened again; the next "
                                     "probe tells whether it takes files\n"))
        << server_->out.text();
    EXPECT_TRUE(server_->out.waitFor("agent check: the upload directory takes files again: the balancer is told up\n"));
    ts::Connection session = connectTo("127.0.0.1");
    ASSERT_NE(session.receiveSome().find("Welcome User!"), std::string::npos);
    EXPECT_EQ(ut::upload(session, "back.jpg", "bytes"), "ACKACK") << server_->err.text();
    EXPECT_EQ(ts::readFile(store_ + "/back.jpg"), "bytes");
    EXPECT_EQ(ut::occurrences(server_->out.text(), " is gone: "), 1U) << server_->out.text();
}

// A store that fails under an upload with an error that says it is gone
// (here EIO at the flush, while the probe's own small file still passes):
// the balancer hears "down" from that upload on, not from a probe; a probe
// begun after it brings the server back.
TEST_F(AgentCheck, DownFromTheFirstUploadThatFindsTheStoreGone)
{
    start({"--agent-port=" + std::to_string(kAgentPort)}, "upload-flush");
    ASSERT_EQ(answerOnceItIs(kUp), kUp) << server_->out.text();
    ts::Connection session = connectTo("127.0.0.1");
    ASSERT_NE(session.receiveSome().find("Welcome User!"), std::string::npos);
    EXPECT_EQ(ut::upload(session, "lost.jpg", "bytes"), "ACKRST") << server_->err.text();
    const std::string answer = askAgent();
    const std::string log = server_->out.text();
    // Asked at once: "down", unless a probe passed in between (the log then
    // says so after the down line).
    EXPECT_TRUE(answer == "down\n" || server_->out.waitFor("told up", 0ms)) << answer << log;
    EXPECT_TRUE(server_->out.waitFor("agent check: the upload directory cannot take a file (an upload failed: "
                                     "Input/output error): the balancer is told down\n"))
        << server_->out.text();
    EXPECT_EQ(answerOnceItIs(kUp), kUp) << server_->out.text();
}

// The probe's last steps count as its first: a network file system reports
// a write it could not make at the close.
TEST_F(AgentCheck, AProbeWhoseCloseFailsIsAFailedProbe)
{
    start({"--agent-port=" + std::to_string(kAgentPort)}, "probe-close");
    EXPECT_EQ(answerOnceItIs("down\n"), "down\n") << server_->out.text();
    EXPECT_TRUE(server_->out.waitFor("agent check: the upload directory cannot take a file (close a file: "
                                     "Input/output error): the balancer is told down\n"))
        << server_->out.text();
}

// A probe that hangs (a volume that stalls) is a failed one once its bound
// of 3 s has passed, while it still hangs.
TEST_F(AgentCheck, AProbeThatHangsPastItsBoundMakesItDownWhileItStillHangs)
{
    start({"--agent-port=" + std::to_string(kAgentPort)}, "probe-hang");
    ASSERT_EQ(answerOnceItIs(kUp), kUp) << server_->out.text();
    ts::writeFile(hangFlag_, "");
    ASSERT_TRUE(waitForFile(hangMark_ + ".begun")) << server_->out.text();
    const auto hung = ts::Clock::now();
    std::string answer = askAgent();
    while (answer != "down\n" && ts::Clock::now() < hung + 30s) {
        std::this_thread::sleep_for(100ms);
        answer = askAgent();
    }
    EXPECT_EQ(answer, "down\n") << server_->out.text();
    EXPECT_FALSE(ts::fileExists(hangMark_ + ".ended")) << "down only once the probe had ended";
    EXPECT_TRUE(server_->out.waitFor("agent check: the upload directory cannot take a file (the probe took longer "
                                     "than 3 s): the balancer is told down\n"))
        << server_->out.text();
    ASSERT_EQ(::unlink(hangFlag_.c_str()), 0);
    EXPECT_EQ(answerOnceItIs(kUp), kUp) << server_->out.text();
}

TEST_F(AgentCheck, DrainWhileStoppingWithASessionHeldThenTheListenerEnds)
{
    start({"--agent-port=" + std::to_string(kAgentPort)});
    ASSERT_EQ(answerOnceItIs(kUp), kUp);
    ts::Connection session = connectTo("127.0.0.1");
    ASSERT_NE(session.receiveSome().find("Welcome User!"), std::string::npos);
    ASSERT_TRUE(server_->out.waitFor("server: got connection from"));
    server_->kill(SIGTERM);
    ASSERT_TRUE(server_->out.waitFor("server: SIGTERM: no longer accepting connections; sessions still in "
                                     "progress: 1\n"))
        << server_->out.text();
    EXPECT_EQ(askAgent(), kStopping);
    // The service port is closed (a probe's process forked just before the
    // signal may hold it for the moment it takes to close what it inherited).
    bool refused = false;
    for (const auto until = ts::Clock::now() + 5s; !refused && ts::Clock::now() < until;) {
        const int service = loopback::connectOnce(26386, ts::Clock::now() + 2s);
        refused = service < 0;
        if (service >= 0) {
            ::close(service);
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(refused) << "the service port stayed open";
    // The session goes on meanwhile; once it ends, so does the listener.
    session.send("hello\n");
    EXPECT_FALSE(session.receiveSome().empty());
    EXPECT_TRUE(server_->running());
    session.close();
    // It ends because its last session did, not because its wait for them
    // ran out.
    EXPECT_TRUE(server_->out.waitFor("server: every session has ended; the listener ends\n", 30s))
        << server_->out.text();
    EXPECT_EQ(server_->waitExit(10s), 0);
    EXPECT_EQ(ut::occurrences(server_->out.text(), "still in progress after"), 0U) << server_->out.text();
    EXPECT_EQ(askAgent(), "") << "the agent port went with the listener";
}

// While it drains, a second SIGTERM ends the listener at once, its session
// left to finish as after any SIGTERM; a SIGINT ends it at once and its
// session with it. "At once" is well before the drain's 10 s would have
// ended it, counted from before the first signal.
TEST_F(AgentCheck, ASecondSigtermOrASigintDuringTheDrainEndsTheListenerAtOnce)
{
    const struct {
        const char *name;
        int second;
        int status; // negative: ended by that signal
        bool sessionGoesOn;
    } cases[] = {
        {"a second SIGTERM", SIGTERM, 0, true},
        {"SIGINT", SIGINT, -SIGINT, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start({"--agent-port=" + std::to_string(kAgentPort)});
        ASSERT_EQ(answerOnceItIs("up 100%\n"), "up 100%\n");
        ts::Connection session = connectTo("127.0.0.1");
        ASSERT_NE(session.receiveSome().find("Welcome User!"), std::string::npos);
        ASSERT_TRUE(server_->out.waitFor("server: got connection from"));
        const auto drainFrom = ts::Clock::now();
        server_->kill(SIGTERM);
        ASSERT_TRUE(server_->out.waitFor("server: SIGTERM: no longer accepting connections; sessions still in "
                                         "progress: 1\n"))
            << server_->out.text();
        ASSERT_EQ(askAgent(), "0%\n");
        server_->kill(c.second);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainFrom + 9s - ts::Clock::now());
        EXPECT_EQ(server_->waitExit(std::max(left, 0ms)), std::optional<int>(c.status))
            << "the listener went on draining";
        EXPECT_EQ(askAgent(), "") << "the agent port went with the listener";
        if (c.sessionGoesOn) {
            session.send("hello\n");
            EXPECT_FALSE(session.receiveSome().empty());
        } else {
            EXPECT_EQ(session.receiveUntilClosed(), "");
            EXPECT_TRUE(session.closed());
        }
        session.close();
        server_.reset();
    }
}

TEST_F(AgentCheck, OffByDefaultAndThenSigtermEndsTheListenerAtOnce)
{
    start({});
    EXPECT_EQ(askAgent(), "");
    ts::Connection session = connectTo("127.0.0.1");
    ASSERT_NE(session.receiveSome().find("Welcome User!"), std::string::npos);
    server_->kill(SIGTERM);
    EXPECT_EQ(server_->waitExit(10s), 0) << "without an agent port, nothing waits for the session";
}

} // namespace
