// The server as an operator runs it for months: bursts of clients, restarts,
// careless standard descriptors, logs that go away, the file-size limit, and
// files whose permissions must survive a replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "Loopback.hpp"
#include "Protocol.hpp"
#include "TcpTable.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using namespace std::string_literals;
using Names = std::vector<std::string>;

// Another user, to own files the server did not make.
constexpr unsigned kNobody = 65534;

struct SocketCounts {
    int listenQueue = -1; // connections waiting to be accepted, -1: no listener
    int timeWait = 0;     // connections of the port lingering in TIME_WAIT
};

// The service port's sockets in this network namespace: for a listener the
// kernel shows its accept queue as its receive queue.
SocketCounts serviceSockets()
{
    SocketCounts counts;
    for (const tcp_table::TcpSocket &s : tcp_table::sockets()) {
        if (s.localPort != proto::kPort) {
            continue;
        }
        if (s.state == tcp_table::kListen) {
            counts.listenQueue = static_cast<int>(s.receiveQueue);
        } else if (s.state == tcp_table::kTimeWait) {
            ++counts.timeWait;
        }
    }
    return counts;
}

std::string descriptorTarget(pid_t pid, int fd)
{
    std::array<char, 256> target{};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    return n < 0 ? std::string("closed") : std::string(target.data(), static_cast<std::size_t>(n));
}

// Waits until the server has exactly one serving process and returns it.
std::optional<pid_t> onlyServingProcess(ts::Process &server)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        const std::vector<pid_t> children = ts::childrenOf(server.pid());
        if (children.size() == 1) {
            return children.front();
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

bool waitForNoServingProcess(ts::Process &server)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (ts::childrenOf(server.pid()).empty()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Once stopped, the listener accepts nothing until it is continued.
bool waitUntilStopped(pid_t pid)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')');
        if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T') {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

mode_t modeOf(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t ownerOf(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Sends the metadata and some of the data of an upload, leaving it open.
void startLongUpload(ts::Connection &connection, const std::string &name)
{
    const MetadataReplies replies = sendMetadata(connection, nameMessage(name), 1000, calcChecksum(1000));
    ASSERT_EQ(replies.verdict, "ACK");
    connection.send(std::string(10, 'x'));
}

class ServerOperation : public ::testing::Test {
protected:
    ts::TempDir dir_;
};

// A connection attempt left to the kernel, as a client's would be.
int startConnecting()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proto::kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    return fd;
}

// True once the attempt is established within `wait`; the socket is then
// blocking again.
bool finishConnecting(int fd, std::chrono::milliseconds wait)
{
    struct pollfd watch{};
    watch.fd = fd;
    watch.events = POLLOUT;
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&watch, 1, static_cast<int>(wait.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
        return false;
    }
    return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
}

TEST_F(ServerOperation, BurstWhileTheListenerIsStoppedIsQueuedWholeAndThenGreeted)
{
    constexpr int kClients = 64;
    ts::ServerProcess server(dir_.path());
    // The listener stands still, as while it forks under load: the kernel
    // alone must hold every handshake of the burst.
    server.process().kill(SIGSTOP);
    ASSERT_TRUE(waitUntilStopped(server.process().pid())) << "the listener did not stop";
    std::vector<ts::Connection> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(startConnecting());
    }
    SocketCounts counts;
    for (int attempt = 0; attempt < 1000 && counts.listenQueue < kClients; ++attempt) {
        counts = serviceSockets();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(counts.listenQueue, kClients) << "the listen queue dropped handshakes";
    server.process().kill(SIGCONT);
    int greeted = 0;
    const auto deadline = ts::Clock::now() + 20s;
    for (auto &connection : clients) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ts::Clock::now());
        if (finishConnecting(connection.fd(), std::max(left, 0ms)) &&
            connection.receiveExactly(proto::kGreeting.size(), std::max(left, 0ms)) == proto::kGreeting) {
            ++greeted;
        }
    }
    EXPECT_EQ(greeted, kClients);
}

// Only the listener holds the listening socket: once it is gone, the port is
// closed and free, whatever sessions still go on.
TEST_F(ServerOperation, KilledListenerClosesThePortWhileItsSessionsGoOn)
{
    std::optional<ts::ServerProcess> server;
    server.emplace(dir_.path());
    ts::Connection session = openSession();
    const std::optional<pid_t> serving = onlyServingProcess(server->process());
    ASSERT_TRUE(serving.has_value());
    server->process().kill(SIGKILL);
    ASSERT_TRUE(server->process().waitExit().has_value());

    // Refused at once, not queued where no one accepts.
    const int fd = loopback::connectOnce(proto::kPort, ts::Clock::now() + 5s);
    if (fd >= 0) {
        ::close(fd);
        ADD_FAILURE() << "a connection was queued on the port of a listener that is gone";
    } else {
        EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    }

    // The session goes on, and a new server takes the port at once.
    session.send("hello\n");
    EXPECT_EQ(session.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    server.reset();
    ASSERT_NO_THROW(server.emplace(dir_.path()));
    std::string greeting;
    ts::Connection next = openSession(&greeting);
    EXPECT_EQ(greeting, proto::kGreeting);
    session.send("hello\n");
    EXPECT_EQ(session.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    // The old serving process is no child of the new listener; it ends here.
    (void)::kill(*serving, SIGKILL);
}

TEST_F(ServerOperation, RestartsAtOnceWhileClosedConnectionsLingerButNeverTwice)
{
    std::optional<ts::ServerProcess> server;
    server.emplace(dir_.path());
    // The server closes first on quit, so its side lingers in TIME_WAIT.
    for (int i = 0; i < 3; ++i) {
        ts::Connection connection = openSession();
        connection.send("quit");
        EXPECT_TRUE(connection.waitClosed());
    }
    for (int attempt = 0; attempt < 500 && serviceSockets().timeWait == 0; ++attempt) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(serviceSockets().timeWait, 0) << "no lingering connection to restart over";

    server->process().kill(SIGTERM);
    ASSERT_TRUE(server->process().waitExit().has_value());
    // The constructor throws when the new server fails to listen.
    server.reset();
    ASSERT_NO_THROW(server.emplace(dir_.path()));
    ts::Connection connection = openSession();

    // A second server beside a listening one still fails as it always did.
    ts::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.stdinFromPipe = false;
    ts::Process second({ts::serverBinary()}, options);
    EXPECT_EQ(second.waitExit(), std::optional<int>(1));
    EXPECT_EQ(second.out.text(), "bind socket to server_addr");
}

struct ClosedDescriptorsCase {
    const char *label;
    std::vector<int> closed;
};

void PrintTo(const ClosedDescriptorsCase &c, std::ostream *os) { *os << c.label; }

class ServerWithClosedDescriptors : public ::testing::TestWithParam<ClosedDescriptorsCase> {
protected:
    ts::TempDir dir_;
};

TEST_P(ServerWithClosedDescriptors, ServesAndNoSocketOrFileTakesAStandardNumber)
{
    ts::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.stdinFromPipe = false;
    options.setup.closedStandardDescriptors = GetParam().closed;
    ts::Process server({ts::serverBinary()}, options);

    ts::Connection connection = ts::Connection::open();
    ASSERT_EQ(connection.receiveExactly(proto::kGreeting.size()), proto::kGreeting)
        << "the server died at start";
    connection.send("hello\n");
    EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    // With an upload's file open, the standard numbers still lead nowhere but
    // where they led at start.
    startLongUpload(connection, "a.jpg");
    const std::optional<pid_t> serving = onlyServingProcess(server);
    ASSERT_TRUE(serving.has_value());
    for (const int fd : GetParam().closed) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(descriptorTarget(server.pid(), fd), "/dev/null");
        EXPECT_EQ(descriptorTarget(*serving, fd), "/dev/null");
    }
    EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ServerWithClosedDescriptors,
    ::testing::Values(ClosedDescriptorsCase{"StandardOutput", {STDOUT_FILENO}},
                      ClosedDescriptorsCase{"StandardError", {STDERR_FILENO}},
                      ClosedDescriptorsCase{"AllThree", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}),
    [](const ::testing::TestParamInfo<ClosedDescriptorsCase> &info) {
        return std::string(info.param.label);
    });

TEST_F(ServerOperation, LogPipeWhoseReaderLeftStopsNeitherListenerNorServingProcess)
{
    ts::ServerProcess server(dir_.path());
    server.out().closeFd(); // the log's reader goes away

    ts::Connection first = openSession();
    first.send("hello\n"); // echoed into the broken log
    EXPECT_EQ(first.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    EXPECT_EQ(upload(first, "a.jpg", "data"), "ACKACK");
    ts::Connection second = openSession(); // the listener logged the first one
    second.send("hello\n");
    EXPECT_EQ(second.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    EXPECT_EQ(ts::readFile(dir_.file("a.jpg")), "data");
}

TEST_F(ServerOperation, SendToAResetClientStillEndsTheServingProcessSilently)
{
    ts::ServerProcess server(dir_.path());
    ts::Connection connection = openSession();
    const std::optional<pid_t> serving = onlyServingProcess(server.process());
    ASSERT_TRUE(serving.has_value());
    // The reset arrives while the serving process stands still, so whatever
    // it sends next meets a reset connection.
    ASSERT_EQ(::kill(*serving, SIGSTOP), 0);
    ASSERT_TRUE(waitUntilStopped(*serving)) << "the serving process did not stop";
    connection.send("hello\n");
    connection.abort();
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(*serving, SIGCONT), 0);
    EXPECT_TRUE(waitForNoServingProcess(server.process()));
    EXPECT_EQ(server.err().text(), "") << "a send on a reset connection ends the process without output";
    openSession(); // the listener is unharmed
}

TEST_F(ServerOperation, FileSizeLimitRefusesLargeImagesAndSparesTheServer)
{
    constexpr std::uint64_t kLimit = 64 * 1024;
    ts::writeFile(dir_.file("keep.jpg"), "the old picture");
    ts::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.stdinFromPipe = false;
    options.stdoutFile = dir_.file("server.log");
    options.setup.fileSizeLimit = kLimit;
    ts::Process server({ts::serverBinary()}, options);

    ts::Connection connection = ts::Connection::open();
    ASSERT_EQ(connection.receiveExactly(proto::kGreeting.size()), proto::kGreeting);
    EXPECT_EQ(upload(connection, "keep.jpg", ts::randomBytes(2 * kLimit, 7)), "ACKRST");
    EXPECT_TRUE(server.err.waitFor("upload refused: write image file: File too large\n"))
        << server.err.text();
    EXPECT_EQ(ts::readFile(dir_.file("keep.jpg")), "the old picture");
    const std::string small = ts::randomBytes(1000, 8);
    EXPECT_EQ(upload(connection, "small.jpg", small), "ACKACK");
    EXPECT_EQ(ts::readFile(dir_.file("small.jpg")), small);

    // Echoed lines fill the log well past the limit.
    const std::string line(1000, 'z');
    for (std::uint64_t sent = 0; sent < 2 * kLimit; sent += line.size()) {
        connection.send(line);
        ASSERT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()),
                  proto::kUnknownCommandReply);
    }
    for (int i = 0; i < 3; ++i) {
        ts::Connection more = ts::Connection::open();
        EXPECT_EQ(more.receiveExactly(proto::kGreeting.size()), proto::kGreeting);
    }
    EXPECT_TRUE(server.running());
    EXPECT_EQ(ts::listDir(dir_.path()), (Names{"keep.jpg", "server.log", "small.jpg"}));
}

TEST_F(ServerOperation, ReplacedFileKeepsItsPermissionBits)
{
    const struct {
        mode_t before;
        mode_t after;
    } cases[] = {
        {0600, 0600},
        {0640, 0640},
        {0660, 0660},
        {0664, 0664},
        {0666, 0666},
        {0755, 0755},
        {0777, 0777},
        {0604, 0604},
        {04755, 0755}, // set-user-ID never passes to uploaded data
        {02775, 0775}, // nor set-group-ID
        {01777, 0777}, // nor the sticky bit
    };
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
        std::optional<ts::ScopedPreload> noUnnamedFiles;
        if (named) {
            noUnnamedFiles.emplace(UPLOAD_NO_UNNAMED_FILES_LIB);
        }
        ts::ServerProcess server(dir_.path());
        ts::Connection connection = openSession();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.before);
            ts::writeFile(dir_.file("pic.jpg"), "old");
            ASSERT_EQ(::chmod(dir_.file("pic.jpg").c_str(), c.before), 0);
            EXPECT_EQ(upload(connection, "pic.jpg", "new"), "ACKACK");
            EXPECT_EQ(ts::readFile(dir_.file("pic.jpg")), "new");
            EXPECT_EQ(modeOf(dir_.file("pic.jpg")), c.after);
        }
    }
    ts::ServerProcess server(dir_.path());
    ts::Connection connection = openSession();
    // A symbolic link at the name is replaced by a plain file, not followed.
    ts::TempDir outside;
    ts::writeFile(outside.file("target"), "outside");
    ASSERT_EQ(::symlink(outside.file("target").c_str(), dir_.file("link.jpg").c_str()), 0);
    EXPECT_EQ(upload(connection, "link.jpg", "new"), "ACKACK");
    EXPECT_EQ(ts::readFile(outside.file("target")), "outside");
    struct stat st{};
    ASSERT_EQ(::lstat(dir_.file("link.jpg").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A replaced file that belongs to someone other than the server's user:
// whatever its bits, the new file gets those of a new file.
TEST_F(ServerOperation, ReplacedFileOfAnotherUserGetsTheModeOfANewFile)
{
    const ScopedUmask umask(022);
    ts::writeFile(dir_.file("probe.jpg"), "");
    if (::chown(dir_.file("probe.jpg").c_str(), kNobody, kNobody) < 0) {
        GTEST_SKIP() << "cannot give a file to another user here (needs root or a mapped range of user ids): "
                     << std::strerror(errno);
    }
    ts::ServerProcess server(dir_.path());
    ts::Connection connection = openSession();
    for (const mode_t before : {0600U, 0644U, 0666U, 0777U, 04755U}) {
        SCOPED_TRACE(before);
        ts::writeFile(dir_.file("pic.jpg"), "old");
        ASSERT_EQ(::chown(dir_.file("pic.jpg").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(dir_.file("pic.jpg").c_str(), before), 0);
        EXPECT_EQ(upload(connection, "pic.jpg", "new"), "ACKACK");
        EXPECT_EQ(ts::readFile(dir_.file("pic.jpg")), "new");
        EXPECT_EQ(modeOf(dir_.file("pic.jpg")), 0644U);
        EXPECT_EQ(ownerOf(dir_.file("pic.jpg")), ::geteuid());
    }
}

// Servers without privileges over files, where permissions bite: run as
// another user by root, as the caller itself by an ordinary user.
class UnprivilegedServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ts::UnprivilegedServers how = ts::unprivilegedServers();
        if (!how.unavailable.empty()) {
            GTEST_SKIP() << "needs a server without privileges over files: " << how.unavailable;
        }
        user_ = how.user;
        // The build tree may sit where another user cannot reach (a private
        // clone, say): the server runs from a copy it can.
        ASSERT_EQ(::chmod(binDir_.path().c_str(), 0755), 0);
        std::filesystem::copy_file(ts::serverBinary(), server_);
        std::filesystem::permissions(server_, std::filesystem::perms(0755));
    }

    ts::Process start(const std::string &directory)
    {
        ts::ProcessOptions options;
        options.workingDirectory = directory;
        options.stdinFromPipe = false;
        options.setup.user = user_;
        return ts::Process({server_}, options);
    }

    ts::TempDir binDir_;
    const std::string server_ = binDir_.file("server");
    ts::TempDir dir_;
    std::optional<unsigned> user_; // none: the server runs as the caller
};

TEST_F(UnprivilegedServer, ExistingFileItMayNotWriteIsNotReplaced)
{
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    ts::writeFile(dir_.file("theirs.jpg"), "read only");
    ASSERT_EQ(::chmod(dir_.file("theirs.jpg").c_str(), 0444), 0);
    ts::Process server = start(dir_.path());
    ASSERT_TRUE(server.out.waitFor("server: waiting for connections...\n")) << server.err.text();

    ts::Connection connection = openSession();
    // Refused before the data is sent.
    EXPECT_EQ(upload(connection, "theirs.jpg", "mine"), "RST");
    EXPECT_TRUE(server.err.waitFor(
        "upload refused: existing file cannot be opened for writing: Permission denied\n"))
        << server.err.text();
    EXPECT_EQ(ts::readFile(dir_.file("theirs.jpg")), "read only");
    EXPECT_EQ(upload(connection, "mine.jpg", "mine"), "ACKACK");
    EXPECT_EQ(ts::listDir(dir_.path()), (Names{"mine.jpg", "theirs.jpg"}));
    EXPECT_EQ(server.err.text().find("warning"), std::string::npos) << "the directory is writable";
}

// Another user's file is replaced only where the server may write it, and
// then by a file of the server's own.
TEST_F(UnprivilegedServer, AnotherUsersFileIsReplacedOnlyWhereWritableAndThenIsTheServers)
{
    if (!user_) {
        GTEST_SKIP() << "needs a second user id (root): the server runs as the caller here";
    }
    const ScopedUmask umask(022);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    ts::writeFile(dir_.file("private.jpg"), "someone else's");
    ASSERT_EQ(::chmod(dir_.file("private.jpg").c_str(), 0644), 0);
    ts::writeFile(dir_.file("shared.jpg"), "anyone's");
    ASSERT_EQ(::chmod(dir_.file("shared.jpg").c_str(), 0666), 0);
    struct stat before{};
    ASSERT_EQ(::stat(dir_.file("shared.jpg").c_str(), &before), 0);
    ASSERT_NE(before.st_uid, *user_);
    ts::Process server = start(dir_.path());
    ASSERT_TRUE(server.out.waitFor("server: waiting for connections...\n")) << server.err.text();

    ts::Connection connection = openSession();
    // Refused before the data is sent.
    EXPECT_EQ(upload(connection, "private.jpg", "mine"), "RST");
    EXPECT_EQ(ts::readFile(dir_.file("private.jpg")), "someone else's");
    EXPECT_EQ(upload(connection, "shared.jpg", "mine"), "ACKACK");
    EXPECT_EQ(ts::readFile(dir_.file("shared.jpg")), "mine");
    struct stat after{};
    ASSERT_EQ(::stat(dir_.file("shared.jpg").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, *user_) << "the owner does not pass to the new file";
    EXPECT_EQ(after.st_mode & 07777, 0644U) << "nor do another user's permission bits";
}

TEST_F(UnprivilegedServer, WorkingDirectoryItCannotWriteIsReportedAtStart)
{
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
    ts::Process server = start(dir_.path());
    ASSERT_TRUE(server.out.waitFor("server: waiting for connections...\n")) << server.err.text();
    const std::string warning = "warning: uploads cannot be stored in the working directory " +
                                dir_.path() + ": create a file: Permission denied; every upload will be refused\n";
    EXPECT_TRUE(server.err.waitFor(warning));
    EXPECT_EQ(server.err.text(), warning);
    // It still serves.
    ts::Connection connection = openSession();
    connection.send("hello\n");
    EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    EXPECT_EQ(upload(connection, "a.jpg", "data"), "RST");
    EXPECT_TRUE(server.err.waitFor("upload refused: create image file: Permission denied\n")) << server.err.text();
}

// Where others may write to the upload directory, a file someone else put at
// the name must not choose the permissions of the upload that replaces it.
TEST_F(UnprivilegedServer, AnotherUsersFileAtTheNameHandsOnNoPermissions)
{
    if (!user_) {
        GTEST_SKIP() << "needs a second user id (root): the server runs as the caller here";
    }
    const ScopedUmask umask(077); // as the service unit sets it
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    ts::writeFile(dir_.file("victim.jpg"), "planted");
    ASSERT_EQ(::chmod(dir_.file("victim.jpg").c_str(), 0666), 0);
    ts::Process server = start(dir_.path());
    ASSERT_TRUE(server.out.waitFor("server: waiting for connections...\n")) << server.err.text();

    ts::Connection connection = openSession();
    EXPECT_EQ(upload(connection, "victim.jpg", "private"), "ACKACK");
    EXPECT_EQ(ts::readFile(dir_.file("victim.jpg")), "private");
    EXPECT_EQ(modeOf(dir_.file("victim.jpg")), 0600U) << "the mode of a new file under the umask";
    EXPECT_EQ(ownerOf(dir_.file("victim.jpg")), *user_);

    // Its own file, replaced, keeps the bits it had.
    ASSERT_EQ(::chmod(dir_.file("victim.jpg").c_str(), 0640), 0);
    EXPECT_EQ(upload(connection, "victim.jpg", "again"), "ACKACK");
    EXPECT_EQ(modeOf(dir_.file("victim.jpg")), 0640U);
}

} // namespace
