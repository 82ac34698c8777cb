// The listener as an operator and its clients meet it: both address
// families, the signals that stop it, the caps on connections and a failed
// fork, and life under a service manager (a passed socket, readiness).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "HostsFile.hpp"
#include "ListenerSupport.hpp"
#include "Protocol.hpp"
#include "TcpTable.hpp"
#include "UploadTestSupport.hpp"
#include "session/Activity.hpp"

namespace {

using namespace listener_testing;
using namespace std::string_literals;
namespace ut = upload_testing;

const std::string kBusy{server::kBusyLine};
const std::string kSigtermLine = "server: SIGTERM: no longer accepting connections; sessions still in progress: ";
const std::string kSigintLine =
    "server: SIGINT: no longer accepting connections; ending sessions in progress: ";

std::string connectionLine(const std::string &address) { return "server: got connection from " + address + "\n"; }

// A session whose greeting has been read.
ts::Connection greeted(const std::string &address, const std::optional<std::string> &source = std::nullopt)
{
    ts::Connection connection = connectTo(address, source);
    EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), proto::kGreeting) << address;
    return connection;
}

class Listener : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &arguments = {})
    {
        server_.emplace(dir_.path(), log_, arguments);
    }
    [[nodiscard]] std::string log() const { return ts::clientEvents(ts::readFile(log_)); }

    ts::TempDir dir_;
    ts::TempDir logDir_;
    const std::string log_ = logDir_.file("server.log");
    std::optional<ts::ServerProcess> server_;
};

// ---- Both families ----

TEST_F(Listener, EachClientIsLoggedByItsOwnAddressInItsOwnFamily)
{
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 on loopback here";
    }
    start();
    const struct {
        std::string to;
        std::optional<std::string> from;
        std::string logged;
    } cases[] = {
        {"127.0.0.1", std::nullopt, "127.0.0.1"},
        {"127.0.0.1", "127.0.0.23", "127.0.0.23"},
        {"::1", std::nullopt, "::1"},
        {"::ffff:127.0.0.1", std::nullopt, "127.0.0.1"}, // IPv4 spelt as IPv6 by the client
    };
    int expected = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        ts::Connection connection = greeted(c.to, c.from);
        connection.send("hello\n");
        EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
        ++expected;
        EXPECT_TRUE(waitForInFile(log_, connectionLine(c.logged))) << log();
    }
    // Byte for byte as before for IPv4: never the mapped form.
    EXPECT_EQ(log().find("::ffff:"), std::string::npos) << log();
    EXPECT_EQ(countIn(log(), "server: got connection from "), expected);
}

TEST_F(Listener, AnUploadOverIpv6IsStoredWhole)
{
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 on loopback here";
    }
    start();
    const std::string image = ts::randomBytes(proto::kMaxImageSize, 61);
    ts::Connection connection = greeted("::1");
    EXPECT_EQ(ut::upload(connection, "six.jpg", image), "ACKACK");
    EXPECT_TRUE(ts::readFile(dir_.file("six.jpg")) == image);
    EXPECT_TRUE(waitForInFile(log_, connectionLine("::1")));
}

// The real client, given a name that resolves only to an IPv6 address (in a
// hosts file of the test's own), connects over IPv6 and uploads.
TEST_F(Listener, TheRealClientUploadsByANameWithOnlyAnIpv6Address)
{
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 on loopback here";
    }
    ts::TempDir names;
    const ts::HostsFile hosts(names, "::1 six.test\n");
    if (!hosts.why.empty()) {
        GTEST_SKIP() << hosts.why;
    }
    start();
    ts::TempDir clientDir;
    const std::string image = ts::randomBytes(300000, 62);
    ts::writeFile(clientDir.file("cat.jpg"), image);
    ts::ProcessOptions options;
    options.workingDirectory = clientDir.path();
    ts::Process client({ts::clientBinary(), "six.test"}, options);
    client.writeStdin("image cat.jpg\nsix\n");
    client.closeStdin();
    EXPECT_EQ(client.waitExit(), std::optional<int>(0)) << client.out.text() << client.err.text();
    EXPECT_NE(client.out.text().find("Image transmittion ended up successfully!\n"), std::string::npos)
        << client.out.text();
    EXPECT_TRUE(ts::readFile(dir_.file("six.jpg")) == image);
    EXPECT_EQ(countIn(log(), connectionLine("::1")), 1) << log();
    EXPECT_EQ(countIn(log(), "server: got connection from "), 1) << log();
}

// Where the system has no IPv6 at all, the server listens on IPv4 as it
// always did; the start-up texts are unchanged.
TEST(ListenerWithoutIpv6, ListensOnIpv4Alone)
{
    ts::TempDir dir;
    std::optional<ts::ServerProcess> server;
    {
        const ts::ScopedPreload noIpv6(LISTENER_NO_IPV6_LIB);
        server.emplace(dir.path());
    }
    EXPECT_EQ(server->out().text(), std::string(kWaitingLine));
    ts::Connection connection = greeted("127.0.0.1");
    EXPECT_TRUE(server->out().waitFor(connectionLine("127.0.0.1")));
    if (haveIpv6Loopback()) {
        errno = 0;
        EXPECT_LT(connectOnce("::1"), 0);
        EXPECT_EQ(errno, ECONNREFUSED) << "nothing listens on IPv6";
    }
    EXPECT_EQ(server->err().text(), "");
}

// ---- Stopping ----

TEST_F(Listener, SigtermClosesThePortAndLetsEverySessionFinish)
{
    start();
    // One session in the middle of an upload, one idle.
    ts::Connection uploading = greeted("127.0.0.1");
    const std::string image = ts::randomBytes(300000, 5);
    const ut::MetadataReplies replies = ut::sendMetadata(uploading, ut::nameMessage("late.jpg"),
                                                         static_cast<std::int32_t>(image.size()),
                                                         calcChecksum(static_cast<std::int32_t>(image.size())));
    ASSERT_EQ(replies.verdict, "ACK");
    uploading.send(image.substr(0, 1000));
    ts::Connection idle = greeted("127.0.0.1");
    ASSERT_TRUE(waitForInFile(log_, "server: got connection from", 2));
    const pid_t listener = server_->process().pid();
    ASSERT_EQ(ts::childrenOf(listener).size(), 2U);

    server_->process().kill(SIGTERM);
    EXPECT_EQ(server_->process().waitExit(), std::optional<int>(0));
    EXPECT_EQ(countIn(log(), "server: SIGTERM"), 1);
    EXPECT_NE(log().find(kSigtermLine + "2\n"), std::string::npos) << log();
    errno = 0;
    EXPECT_LT(connectOnce("127.0.0.1"), 0);
    EXPECT_EQ(errno, ECONNREFUSED) << "the port must be closed";

    // Both sessions go on as if nothing happened.
    EXPECT_EQ(ut::sendData(uploading, image.substr(1000)), "ACK");
    EXPECT_TRUE(ts::readFile(dir_.file("late.jpg")) == image);
    idle.send("hello\n");
    EXPECT_EQ(idle.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    EXPECT_EQ(ut::upload(idle, "after.jpg", "bytes"), "ACKACK");
    idle.send("quit");
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_EQ(server_->err().text(), "");
}

TEST_F(Listener, SigintEndsEverySessionAtOnce)
{
    start();
    ts::Connection uploading = greeted("127.0.0.1");
    const ut::MetadataReplies replies =
        ut::sendMetadata(uploading, ut::nameMessage("cut.jpg"), 100000, calcChecksum(100000));
    ASSERT_EQ(replies.verdict, "ACK");
    uploading.send(std::string(500, 'x'));
    ts::Connection idle = greeted("127.0.0.1");
    ASSERT_TRUE(waitForInFile(log_, "server: got connection from", 2));
    const std::vector<pid_t> serving = ts::childrenOf(server_->process().pid());
    ASSERT_EQ(serving.size(), 2U);

    server_->process().kill(SIGINT);
    EXPECT_EQ(server_->process().waitExit(), std::optional<int>(-SIGINT));
    EXPECT_NE(log().find(kSigintLine + "2\n"), std::string::npos) << log();
    EXPECT_TRUE(uploading.waitClosed());
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(allGone(serving));
    EXPECT_FALSE(ts::fileExists(dir_.file("cut.jpg")));
    EXPECT_TRUE(ts::listDir(dir_.path()).empty()) << "nothing partial is left";
}

// Ctrl-C where an operator types it: the terminal's interrupt reaches the
// listener and every serving process, and all of them end.
TEST(ListenerOnATerminal, CtrlCEndsTheListenerAndEverySession)
{
    const char *tmux = "/usr/bin/tmux";
    if (::access(tmux, X_OK) != 0) {
        GTEST_SKIP() << "tmux is not installed (scripts/run-tests.sh installs it)";
    }
    ts::TempDir dir;
    ts::TempDir control;
    const std::string socket = control.file("tmux.sock");
    auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {tmux, "-S", socket, "-f", "/dev/null"});
        ts::ProcessOptions options;
        options.stdinFromPipe = false;
        ts::Process command(words, options);
        const std::optional<int> status = command.waitExit();
        return std::make_pair(status, command.out.text());
    };
    ASSERT_EQ(run({"new-session", "-d", "-x", "100", "-y", "20", "-c", dir.path(), "exec " + ts::serverBinary()})
                  .first,
              std::optional<int>(0));
    struct EndTmux {
        std::function<void()> end;
        ~EndTmux() { end(); }
    } endTmux{[&] { (void)run({"kill-server"}); }};
    auto screen = [&] { return run({"capture-pane", "-p"}).second; };
    const auto deadline = ts::Clock::now() + 10s;
    while (screen().find("server: waiting for connections...") == std::string::npos && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(screen().find("server: waiting for connections..."), std::string::npos) << screen();
    const pid_t listener = std::stoi(run({"display-message", "-p", "#{pane_pid}"}).second);

    ts::Connection first = greeted("127.0.0.1");
    ts::Connection second = greeted("127.0.0.1");
    std::vector<pid_t> serving;
    for (int attempt = 0; attempt < 500 && serving.size() < 2; ++attempt) {
        serving = ts::childrenOf(listener);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(serving.size(), 2U);
    ASSERT_EQ(run({"send-keys", "C-c"}).first, std::optional<int>(0));
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(second.waitClosed());
    serving.push_back(listener);
    EXPECT_TRUE(allGone(serving));
}

// ---- Caps and a failed fork ----

TEST_F(Listener, AConnectionOverACapGetsTheBusyLineAndTheLogNamesTheCap)
{
    start({"--max-connections=3", "--max-per-address=2"});
    ts::Connection a1 = greeted("127.0.0.1");
    ts::Connection a2 = greeted("127.0.0.1");
    // The third from one address: accepted, told, closed.
    ts::Connection a3 = connectTo("127.0.0.1");
    EXPECT_EQ(a3.receiveUntilClosed(), kBusy);
    EXPECT_TRUE(a3.closed());
    EXPECT_TRUE(waitForInFile(log_, "server: busy: refused connection from 127.0.0.1: 2 connections from this "
                                    "address (--max-per-address)\n"))
        << log();
    // Another address still has its share, up to the cap on all.
    ts::Connection b1 = greeted("127.0.0.1", "127.0.0.2");
    // Full, and the newcomer's address already holds the most places: no
    // room is made for it.
    ts::Connection c1 = connectTo("127.0.0.1");
    EXPECT_EQ(c1.receiveUntilClosed(), kBusy);
    // The block's second busy refusal within 10 s is counted, not told with
    // its cap: its next busy line says how many there were.
    EXPECT_TRUE(waitForInFile(log_, "server: busy: refused 1 more connections from 127.0.0.1 in the last ", 1,
                              20s))
        << log();
    EXPECT_EQ(countIn(log(), "server: busy: refused connection from 127.0.0.1: "), 1) << log();
    // A refused connection has no connection line and no serving process.
    EXPECT_EQ(countIn(log(), "server: got connection from"), 3);
    EXPECT_EQ(ts::childrenOf(server_->process().pid()).size(), 3U);

    // Once a session ends its place is free again, for its own address.
    a1.send("quit");
    EXPECT_TRUE(a1.waitClosed());
    const auto deadline = ts::Clock::now() + 10s;
    while (ts::childrenOf(server_->process().pid()).size() > 2 && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ts::Connection a4 = greeted("127.0.0.1");
    a4.send("hello\n");
    EXPECT_EQ(a4.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    EXPECT_TRUE(ts::zombieChildren(server_->process().pid()).empty());
    EXPECT_EQ(server_->err().text(), "");
}

TEST_F(Listener, EndedServingProcessesNeverLingerAsZombies)
{
    start({"--max-per-address=4"});
    // Far more sessions than the cap, one after another: each freed place
    // must be seen, or the cap would lock the address out.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ts::Connection connection = greeted("127.0.0.1");
        connection.send("quit");
        EXPECT_TRUE(connection.waitClosed());
    }
    const pid_t listener = server_->process().pid();
    const auto deadline = ts::Clock::now() + 10s;
    while (!ts::childrenOf(listener).empty() && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ts::childrenOf(listener).empty());
    EXPECT_TRUE(ts::zombieChildren(listener).empty());
    EXPECT_EQ(log().find("server: busy"), std::string::npos) << log();
}

// A real process limit: the server runs as a user of its own with room for
// the listener and one serving process.
TEST(ListenerForkFailure, IsReportedAndTheClientHearsTheServerIsBusy)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the server as a second user (RLIMIT_NPROC does not bind root)";
    }
    ts::TempDir binDir;
    ts::TempDir dir;
    ASSERT_EQ(::chmod(binDir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string program = binDir.file("server");
    std::filesystem::copy_file(ts::serverBinary(), program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    ts::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.stdinFromPipe = false;
    // A user no other process has, so the limit counts only this server.
    options.setup.user = 3000000U + static_cast<unsigned>(::getpid());
    // The listener and one serving process: each process writes its own
    // log, no other process is started.
    options.setup.processLimit = 2;
    ts::Process server({program}, options);
    if (!server.out.waitFor(std::string(kWaitingLine))) {
        if (server.waitExit(1s) == std::optional<int>(124)) {
            GTEST_SKIP() << "no second user can be taken here (a user namespace maps only one)";
        }
        FAIL() << "the server did not start: " << server.out.text() << server.err.text();
    }

    ts::Connection first = greeted("127.0.0.1");
    ts::Connection second = connectTo("127.0.0.1");
    EXPECT_EQ(second.receiveUntilClosed(), kBusy);
    EXPECT_TRUE(server.err.waitFor("fork: Resource temporarily unavailable\n")) << server.err.text();
    EXPECT_TRUE(server.running());

    // The first session is unharmed, and once it has ended its place serves
    // the next client.
    first.send("hello\n");
    EXPECT_EQ(first.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    first.send("quit");
    EXPECT_TRUE(first.waitClosed());
    bool servedAgain = false;
    for (int attempt = 0; attempt < 100 && !servedAgain; ++attempt) {
        ts::Connection next = connectTo("127.0.0.1");
        const std::string reply = next.receiveExactly(proto::kGreeting.size(), 5s);
        servedAgain = reply == proto::kGreeting;
        if (!servedAgain) {
            ASSERT_EQ(reply, kBusy) << "neither greeted nor told it is busy";
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(servedAgain);
}

// ---- Under a service manager ----

std::optional<std::string> socketActivate()
{
    for (const char *path : {"/usr/bin/systemd-socket-activate", "/bin/systemd-socket-activate"}) {
        if (::access(path, X_OK) == 0) {
            return std::string(path);
        }
    }
    return std::nullopt;
}

TEST(ListenerUnderAManager, ServesOnTheSocketItIsPassedAndKeepsItFromItsChildren)
{
    const std::optional<std::string> activate = socketActivate();
    if (!activate) {
        GTEST_SKIP() << "systemd-socket-activate is not installed (scripts/run-tests.sh installs systemd)";
    }
    ts::TempDir dir;
    ts::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.stdinFromPipe = false;
    // It holds the port itself and starts the server at the first
    // connection, as socket activation does; a server that did not take
    // the socket would fail to bind.
    ts::Process server({*activate, "-l", std::to_string(proto::kPort), ts::serverBinary()}, options);
    ASSERT_TRUE(server.err.waitFor("Listening on")) << server.err.text();
    ts::Connection connection = greeted("127.0.0.1");
    EXPECT_TRUE(server.out.waitFor(std::string(kWaitingLine) + connectionLine("127.0.0.1"))) << server.out.text();
    if (haveIpv6Loopback()) {
        ts::Connection six = greeted("::1");
        EXPECT_TRUE(server.out.waitFor(connectionLine("::1"))) << server.out.text();
    }
    // A serving process holds its connection only: the passed socket
    // stays with the listener (and the manager).
    std::string listening;
    for (const tcp_table::TcpSocket &s : tcp_table::sockets()) {
        if (s.state == tcp_table::kListen && s.localPort == proto::kPort) {
            listening = s.inode;
        }
    }
    ASSERT_FALSE(listening.empty());
    EXPECT_EQ(tcp_table::socketInodes(server.pid()).count(listening), 1U);
    const std::vector<pid_t> serving = ts::childrenOf(server.pid());
    ASSERT_FALSE(serving.empty());
    for (const pid_t pid : serving) {
        EXPECT_EQ(tcp_table::socketInodes(pid).count(listening), 0U) << "serving process " << pid;
    }
    EXPECT_EQ(server.err.text().find("server:"), std::string::npos) << server.err.text();
}

// A socket of the wrong kind would fail only later, at the first accept or
// in every serving process; the server refuses it at once.
TEST(ListenerUnderAManager, ASocketThatIsNoListeningTcpSocketIsRefused)
{
    ts::TempDir dir;
    // Address reuse: on a loopback shared with the tests before, closed
    // connections of the service port may still linger.
    auto boundTo = [](int fd, const struct sockaddr *address, socklen_t length) {
        const int on = 1;
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0) << std::strerror(errno);
        EXPECT_EQ(::bind(fd, address, length), 0) << std::strerror(errno);
        return fd;
    };
    struct sockaddr_in loopbackPort{};
    loopbackPort.sin_family = AF_INET;
    loopbackPort.sin_port = htons(proto::kPort);
    loopbackPort.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto *inet = reinterpret_cast<const struct sockaddr *>(&loopbackPort);
    struct sockaddr_un unixPath{};
    unixPath.sun_family = AF_UNIX;
    std::strncpy(unixPath.sun_path, dir.file("stream.sock").c_str(), sizeof unixPath.sun_path - 1);
    const int unixStream = boundTo(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                                   reinterpret_cast<const struct sockaddr *>(&unixPath), sizeof unixPath);
    ASSERT_EQ(::listen(unixStream, 4), 0);
    const struct {
        const char *label;
        int fd;
    } cases[] = {
        {"UDP", boundTo(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), inet, sizeof loopbackPort)},
        {"unix stream, listening", unixStream},
        {"TCP, bound but not listening", boundTo(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), inet,
                                                 sizeof loopbackPort)},
        {"TCP, not even bound", ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_GE(c.fd, 0);
        ts::ProcessOptions options;
        options.workingDirectory = dir.path();
        options.stdinFromPipe = false;
        options.setup.passedSocket = c.fd;
        ts::Process server({ts::serverBinary()}, options);
        EXPECT_EQ(server.waitExit(), std::optional<int>(1));
        EXPECT_EQ(server.err.text(),
                  "server: descriptor 3 passed by the service manager is not a listening TCP socket\n");
        EXPECT_EQ(server.out.text(), "");
        ::close(c.fd);
    }
}

TEST(ListenerUnderAManager, SocketsMeantForAnotherProcessAreLeftAlone)
{
    ts::TempDir dir;
    const ts::ScopedEnv fds("LISTEN_FDS", "1");
    const ts::ScopedEnv pid("LISTEN_PID", "1");
    ts::ServerProcess server(dir.path());
    ts::Connection connection = greeted("127.0.0.1");
    EXPECT_EQ(server.err().text(), "");
}

// The manager's notification socket: a datagram socket the test reads.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
            throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
        }
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    // The next message, or empty when none came within `wait`.
    std::string next(std::chrono::milliseconds wait = ts::kDefaultWait)
    {
        ts::OutputCollector watch(fd_);
        std::string message;
        if (watch.pump(wait) && !watch.text().empty()) {
            message = watch.text();
        }
        watch.fd_ = -1;
        return message;
    }

private:
    int fd_ = -1;
};

TEST(ListenerUnderAManager, TellsItIsReadyOnceItListensAndStoppingWhenItStops)
{
    const struct {
        int signal;
        int status;
    } cases[] = {{SIGTERM, 0}, {SIGINT, -SIGINT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signal);
        ts::TempDir dir;
        const std::string path = dir.file("notify");
        NotifySocket notify(path);
        std::optional<ts::ServerProcess> server;
        {
            const ts::ScopedEnv variable("NOTIFY_SOCKET", path);
            server.emplace(dir.path());
        }
        EXPECT_EQ(notify.next(), "READY=1");
        // Ready means listening.
        ts::Connection connection = greeted("127.0.0.1");
        EXPECT_EQ(notify.next(200ms), "") << "nothing more while it serves";
        server->process().kill(c.signal);
        EXPECT_EQ(notify.next(), "STOPPING=1");
        EXPECT_EQ(server->process().waitExit(), std::optional<int>(c.status));
        EXPECT_EQ(notify.next(200ms), "");
        // The serving process tells nothing of its own.
        connection.close();
    }
}

} // namespace
