// Faults and load around the real programs: peers that vanish in the middle
// of the data, serving processes killed under a waiting client, bursts of
// connections, and a working directory that is full or read-only. In every
// case the listener must go on serving and no partial or temporary file may
// stay behind; an existing file keeps its contents until a complete upload
// replaces it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Protocol.hpp"
#include "ReliabilitySupport.hpp"
#include "TcpTable.hpp"
#include "TestSupport.hpp"

namespace ts = testing_support;
namespace rel = reliability;
using namespace std::chrono_literals;

namespace {

// Runs the metadata exchange of one upload on a greeted raw connection and
// returns the first verdict (empty when none came).
std::string sendMetadata(ts::Connection &connection, const std::string &name, std::int32_t size)
{
    connection.send(std::string(proto::kSendMetadata) + name + std::string(1, '\0'));
    EXPECT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::nameReceipt(name));
    connection.send(ts::int32Field(size));
    EXPECT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(size));
    connection.send(ts::int32Field(rel::digitSum(size)));
    EXPECT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(rel::digitSum(size)));
    connection.send(proto::kTrigger);
    return connection.receiveExactly(3);
}

// A whole upload; returns the final verdict.
std::string upload(ts::Connection &connection, const std::string &name, const std::string &contents)
{
    const std::string first = sendMetadata(connection, name, static_cast<std::int32_t>(contents.size()));
    if (first != proto::kAck) {
        return first;
    }
    connection.send(contents);
    return connection.receiveExactly(3);
}

std::string uploadOnNewConnection(const std::string &name, const std::string &contents)
{
    ts::Connection connection = rel::greetedConnection();
    return upload(connection, name, contents);
}

// Compares file contents without printing kilobytes of binary on failure.
testing::AssertionResult holdsExactly(const std::string &path, const std::string &expected)
{
    const std::string contents = ts::readFile(path);
    if (contents == expected) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << path << " holds " << contents.size()
                                       << " bytes, not the expected " << expected.size();
}

void expectNoServingProcessLeft(ts::ServerProcess &server)
{
    const pid_t pid = server.process().pid();
    EXPECT_TRUE(rel::waitForNoChildren(pid, 20s).empty()) << "a serving process did not end";
    EXPECT_TRUE(ts::zombieChildren(pid).empty());
    EXPECT_TRUE(server.process().running()) << "the listener ended";
}

// The one serving process of a server that has exactly one client.
pid_t onlyServingProcess(ts::ServerProcess &server)
{
    const auto deadline = ts::Clock::now() + 10s;
    std::vector<pid_t> children = ts::childrenOf(server.process().pid());
    while (children.size() != 1 && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        children = ts::childrenOf(server.process().pid());
    }
    return children.size() == 1 ? children.front() : -1;
}

// How a sender of image data goes away after part of it.
enum class Cut { Reset, Close, FallSilent };

struct CutCase {
    const char *label;
    Cut cut;
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.label; }

class DataCutShort : public testing::TestWithParam<CutCase> {};

TEST_P(DataCutShort, LeavesTheOldFileAndNoPartialOne)
{
    rel::Sandbox sandbox;
    const std::string old = ts::randomBytes(3000, 7);
    ts::writeFile(sandbox.work() + "/cat.jpg", old);
    ts::ServerProcess server(sandbox.work(), sandbox.logFile());
    const rel::ServingProcessReaper reaper(server.process().pid());

    const std::string contents = ts::randomBytes(100000, 8);
    {
        ts::Connection connection = rel::greetedConnection();
        ASSERT_EQ(sendMetadata(connection, "cat.jpg", static_cast<std::int32_t>(contents.size())), "ACK");
        connection.send(std::string_view(contents).substr(0, 40000));
        switch (GetParam().cut) {
        case Cut::Reset:
            connection.abort();
            break;
        case Cut::Close:
            connection.close();
            break;
        case Cut::FallSilent:
            // Each wait for data is bounded by 5 s; after the reject the
            // command loop waits 10 s more, then gives up with a last "RST".
            EXPECT_EQ(connection.receiveExactly(3, 9s), "RST");
            EXPECT_EQ(connection.receiveExactly(3, 14s), "RST");
            EXPECT_TRUE(connection.waitClosed(3s));
            break;
        }
    }
    expectNoServingProcessLeft(server);
    EXPECT_EQ(ts::listDir(sandbox.work()), std::vector<std::string>{"cat.jpg"});
    EXPECT_TRUE(holdsExactly(sandbox.work() + "/cat.jpg", old));
    EXPECT_EQ(sandbox.leaks(), "");

    // The listener still serves, and a complete upload does replace the file.
    EXPECT_EQ(uploadOnNewConnection("cat.jpg", contents), "ACK");
    EXPECT_TRUE(holdsExactly(sandbox.work() + "/cat.jpg", contents));
}

INSTANTIATE_TEST_SUITE_P(Cuts, DataCutShort,
                         testing::Values(CutCase{"Reset", Cut::Reset}, CutCase{"Close", Cut::Close},
                                         CutCase{"FallSilent", Cut::FallSilent}),
                         [](const testing::TestParamInfo<CutCase> &info) { return info.param.label; });

// After any reject the server waits at most 10 s for the client to go on;
// then the serving process ends, wherever the client fell silent.
enum class Silence { InCommandLoop, InMetadata };

struct SilenceCase {
    const char *label;
    Silence where;
};

void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.label; }

class SilentAfterReject : public testing::TestWithParam<SilenceCase> {};

TEST_P(SilentAfterReject, ServingProcessEndsAfterTheTimeOut)
{
    rel::Sandbox sandbox;
    ts::ServerProcess server(sandbox.work(), sandbox.logFile());
    const rel::ServingProcessReaper reaper(server.process().pid());
    ts::Connection connection = rel::greetedConnection();
    connection.send(std::string(proto::kSendMetadata) + "cat.jpg" + std::string(1, '\0'));
    ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::nameReceipt("cat.jpg"));
    connection.send(ts::int32Field(1234));
    ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(1234));
    connection.send(ts::int32Field(11));
    ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(11));
    connection.send(proto::kTrigger);
    ASSERT_EQ(connection.receiveExactly(3), "RST");

    if (GetParam().where == Silence::InCommandLoop) {
        EXPECT_EQ(connection.receiveExactly(3, 14s), "RST");
    } else {
        connection.send(std::string(proto::kSendMetadata) + "dog.jpg" + std::string(1, '\0'));
        ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::nameReceipt("dog.jpg"));
    }
    EXPECT_TRUE(connection.waitClosed(14s)) << "the connection stays open past the time-out";
    // Where the wait ran out, in the operator's words.
    const std::string reason = GetParam().where == Silence::InCommandLoop
                                   ? "Sended Timeout to client: Resource temporarily unavailable\n"
                                   : "reading stream message: Resource temporarily unavailable\n";
    EXPECT_TRUE(server.err().waitFor(reason)) << server.err().text();
    expectNoServingProcessLeft(server);
    EXPECT_TRUE(ts::listDir(sandbox.work()).empty());
    EXPECT_TRUE(rel::listenerGreets());
}

INSTANTIATE_TEST_SUITE_P(Where, SilentAfterReject,
                         testing::Values(SilenceCase{"InCommandLoop", Silence::InCommandLoop},
                                         SilenceCase{"InMetadata", Silence::InMetadata}),
                         [](const testing::TestParamInfo<SilenceCase> &info) { return info.param.label; });

class ClientSide : public testing::Test {
protected:
    rel::Sandbox sandbox;
    ts::TempDir clientDir;

    ts::ProcessOptions clientOptions() const
    {
        ts::ProcessOptions options;
        options.workingDirectory = clientDir.path();
        return options;
    }
};

// Whether the process sits waiting for its socket: in a read system call
// on it, or in poll (the client bounds its waits that way, and its only
// connection is that socket). The first fields of /proc/PID/syscall are the
// call number (0 is read, 7 poll on x86-64) and its first argument, the
// descriptor for a read. Elsewhere only a read's descriptor is checked.
bool blockedReadingSocket(pid_t pid)
{
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string fd;
    if (!(syscall >> number >> fd) || number == "running") {
        return false;
    }
#if defined(__x86_64__)
    if (number == "7") {
        return true;
    }
    if (number != "0") {
        return false;
    }
#endif
    char target[64] = {};
    const std::string link =
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(std::stoul(fd, nullptr, 16));
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) {
        return false;
    }
    return std::string_view(target).substr(0, 7) == "socket:";
}

// Bytes the process has taken in so far: what it read, or what it moved
// straight from its socket into a file it holds open in `workDir`, whichever
// is more. Files it inherited from elsewhere (a test runner's log) do not
// count.
std::uint64_t bytesTaken(pid_t pid, const std::string &workDir)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::uint64_t read = 0;
    std::ifstream io(proc + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            read = value;
            break;
        }
    }
    std::uint64_t inFiles = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        struct stat st{};
        if (target.rfind(workDir + "/", 0) == 0 && ::stat(entry.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            inFiles += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return read > inFiles ? read : inFiles;
}

// Bytes that arrived on the process's TCP connections and that it has not
// read yet: the receive queues of its established sockets, as its network
// namespace lists them in /proc/PID/net/tcp. A process that ends while any
// are queued resets the connection instead of closing it with a FIN.
std::uint64_t unreadBytes(pid_t pid)
{
    const std::set<std::string> sockets = tcp_table::socketInodes(pid);
    std::uint64_t unread = 0;
    for (const tcp_table::TcpSocket &s : tcp_table::sockets("/proc/" + std::to_string(pid))) {
        if (s.state == tcp_table::kEstablished && sockets.count(s.inode) == 1) {
            unread += s.receiveQueue;
        }
    }
    return unread;
}

TEST_F(ClientSide, ServingProcessKilledWhileTheClientAwaitsTheVerdict)
{
    ts::ServerProcess server(sandbox.work(), sandbox.logFile());
    const rel::ServingProcessReaper reaper(server.process().pid());
    const std::string file = clientDir.file("cat.jpg");
    ts::writeFile(file, ts::randomBytes(20000, 3));
    ts::Process client({ts::clientBinary(), "localhost"}, clientOptions());
    ASSERT_TRUE(client.out.waitFor("Use 'shutdown' to close client and server\n\n"));
    const pid_t serving = onlyServingProcess(server);
    ASSERT_GT(serving, 0);

    client.writeStdin("image cat.jpg\n");
    ASSERT_TRUE(client.out.waitFor("Enter name: "));
    // The file shrinks after it was counted: the server is left waiting for
    // bytes that never come, and the client waits for its verdict.
    ASSERT_EQ(::truncate(file.c_str(), 5000), 0);
    client.writeStdin("kept\n");
    ASSERT_TRUE(client.out.waitFor("beginning image transmittion!\n")) << client.out.text();
    // Kill once the 5000 bytes are with the server and the client reads
    // its connection for the verdict.
    const auto deadline = ts::Clock::now() + 4s;
    while ((bytesTaken(serving, sandbox.work()) < 5000 || !blockedReadingSocket(client.pid())) &&
           ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(bytesTaken(serving, sandbox.work()), 5000U);
    ASSERT_TRUE(blockedReadingSocket(client.pid()));
    ASSERT_EQ(::kill(serving, SIGKILL), 0);

    // The client says that the connection went and the upload with it, and
    // ends by itself, its input still open.
    EXPECT_EQ(client.waitExit(), 1);
    const std::string &err = client.err.text();
    EXPECT_TRUE(err == "client: localhost port 26386: the server closed the connection while waiting for the final "
                       "verdict; the upload did not complete\n" ||
                err == "client: localhost port 26386: the server closed the connection (reset) while waiting for "
                       "the final verdict; the upload did not complete\n")
        << err;
    EXPECT_EQ(client.out.text().find("successfully!"), std::string::npos);

    expectNoServingProcessLeft(server);
    EXPECT_TRUE(rel::listenerGreets());
    EXPECT_TRUE(ts::listDir(sandbox.work()).empty());
    EXPECT_EQ(sandbox.leaks(), "");
}

TEST_F(ClientSide, ServingProcessKilledInTheMiddleOfALargeUpload)
{
    ts::ServerProcess server(sandbox.work(), sandbox.logFile());
    const rel::ServingProcessReaper reaper(server.process().pid());
    ts::writeFile(clientDir.file("big.jpg"), ts::randomBytes(proto::kMaxImageSize, 5));

    // The kill must land while data is still missing; should the whole image
    // be through before the serving process is stopped, try again.
    bool killedMidData = false;
    for (int attempt = 0; attempt < 4 && !killedMidData; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        ts::Process client({ts::clientBinary(), "localhost"}, clientOptions());
        ASSERT_TRUE(client.out.waitFor("Use 'shutdown' to close client and server\n\n"));
        const pid_t serving = onlyServingProcess(server);
        ASSERT_GT(serving, 0);
        client.writeStdin("image big.jpg\n");
        ASSERT_TRUE(client.out.waitFor("Enter name: ", 20s));
        client.writeStdin("huge\n");
        ASSERT_TRUE(client.out.waitFor("beginning image transmittion!\n")) << client.out.text();
        ASSERT_EQ(::kill(serving, SIGSTOP), 0);
        // Stopped, the serving process takes nothing more off its socket, so
        // bytes queued there stay queued until the kill. Wait for some to
        // arrive unless the whole image is through: held by the process, or
        // in a named file (closed for its rename, or renamed). When neither
        // comes, every byte sent so far sits with the process, in the pipe
        // between socket and file.
        const auto through = [&] {
            const auto whole = static_cast<std::uint64_t>(proto::kMaxImageSize);
            if (bytesTaken(serving, sandbox.work()) >= whole) {
                return true;
            }
            for (const auto &name : ts::listDir(sandbox.work())) {
                struct stat st{};
                if (::stat((sandbox.work() + "/" + name).c_str(), &st) == 0 &&
                    static_cast<std::uint64_t>(st.st_size) >= whole) {
                    return true;
                }
            }
            return false;
        };
        const auto deadline = ts::Clock::now() + 5s;
        std::uint64_t unread = unreadBytes(serving);
        bool whole = through();
        while (unread == 0 && !whole && ts::Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            unread = unreadBytes(serving);
            whole = through();
        }
        if (whole) {
            (void)::kill(serving, SIGCONT);
            EXPECT_TRUE(client.out.waitFor("Image transmittion ended up successfully!\n", 20s));
            client.closeStdin();
            (void)client.waitExit(20s);
            (void)std::remove((sandbox.work() + "/huge.jpg").c_str());
            (void)rel::waitForNoChildren(server.process().pid(), 10s);
            continue;
        }
        killedMidData = true;
        SCOPED_TRACE("killed with " + std::to_string(unread) + " unread bytes queued");
        ASSERT_EQ(::kill(serving, SIGKILL), 0);
        // Unread bytes make the kernel reset the connection, otherwise it
        // ends with a FIN. Either way the client meets it at its next read
        // or write, says so in one line and ends by itself with status 1,
        // never by the broken-pipe signal.
        const std::optional<int> status = client.waitExit(20s);
        ASSERT_TRUE(status.has_value()) << "the client hangs after the loss";
        EXPECT_EQ(*status, 1);
        const std::string &err = client.err.text();
        const std::string_view incomplete = "; the upload did not complete\n";
        EXPECT_TRUE((err.rfind("client: localhost port 26386: the server closed the connection", 0) == 0 &&
                     err.size() > incomplete.size() &&
                     err.compare(err.size() - incomplete.size(), incomplete.size(), incomplete) == 0) ||
                    err.rfind("writing on stream socket: ", 0) == 0)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        (void)client.out.waitForEnd(5s);
        EXPECT_EQ(client.out.text().find("successfully!"), std::string::npos) << client.out.text();
    }
    ASSERT_TRUE(killedMidData) << "the image always got through before the serving process stopped";

    expectNoServingProcessLeft(server);
    EXPECT_TRUE(rel::listenerGreets());
    EXPECT_TRUE(ts::listDir(sandbox.work()).empty());
    EXPECT_EQ(sandbox.leaks(), "");
}

class Load : public testing::Test {
protected:
    rel::Sandbox sandbox;
};

TEST_F(Load, FiveHundredConnectionsDroppedAtOnce)
{
    ts::ServerProcess server(sandbox.work(), sandbox.logFile());
    const rel::ServingProcessReaper reaper(server.process().pid());
    struct sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proto::kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> sockets;
    for (int i = 0; i < 500; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        (void)::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
        sockets.push_back(fd);
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (i % 2 == 0) {
            struct linger hard{1, 0};
            (void)::setsockopt(sockets[i], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(sockets[i]);
    }
    // The listener takes what is still queued and serves or refuses it; only
    // once nothing is queued and it holds no connection of its own is a
    // moment with no serving process the end of them all.
    const pid_t listener = server.process().pid();
    const auto pending = [&] {
        // The table first: a connection accepted after it was read was still
        // queued in it.
        const std::vector<tcp_table::TcpSocket> table = tcp_table::sockets();
        const std::set<std::string> held = tcp_table::socketInodes(listener);
        for (const tcp_table::TcpSocket &socket : table) {
            if (socket.localPort == proto::kPort &&
                ((socket.state == tcp_table::kListen && socket.receiveQueue > 0) ||
                 (socket.state == tcp_table::kEstablished && held.count(socket.inode) == 1))) {
                return true;
            }
        }
        return false;
    };
    const auto deadline = ts::Clock::now() + 20s;
    while (pending() && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(pending()) << "the listener left connections queued or held";
    // Until their serving processes have seen their clients go, the places
    // they held are taken: a greeting asked for before then may be refused.
    expectNoServingProcessLeft(server);
    EXPECT_TRUE(rel::listenerGreets());
    EXPECT_EQ(uploadOnNewConnection("after.jpg", "still stored"), "ACK");
    EXPECT_EQ(ts::listDir(sandbox.work()), std::vector<std::string>{"after.jpg"});
}

TEST_F(Load, TwoHundredIdleClientsAreAllServed)
{
    // All from one address: above the default share of one address, which
    // the operator raises for such a host.
    ts::ServerProcess server(sandbox.work(), sandbox.logFile(), {"--max-per-address=200"});
    const rel::ServingProcessReaper reaper(server.process().pid());
    std::vector<ts::Connection> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(rel::greetedConnection());
    }
    EXPECT_GE(ts::childrenOf(server.process().pid()).size(), 200U);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        clients[i].send("hello " + std::to_string(i) + "\n");
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(clients[i].receiveExactly(proto::kUnknownCommandReply.size()),
                  proto::kUnknownCommandReply);
    }
    clients.clear();
    expectNoServingProcessLeft(server);
    EXPECT_TRUE(rel::listenerGreets());
}

// The working directory on a small tmpfs of a private mount namespace.
enum class Storage { Full, ReadOnly };

struct StorageCase {
    const char *label;
    Storage storage;
};

void PrintTo(const StorageCase &c, std::ostream *os) { *os << c.label; }

class BrokenStorage : public testing::TestWithParam<StorageCase> {
protected:
    void TearDown() override
    {
        if (mounted_) {
            (void)::umount2(sandbox.work().c_str(), MNT_DETACH);
        }
    }

    rel::Sandbox sandbox;
    bool mounted_ = false;
};

TEST_P(BrokenStorage, UploadGetsRstAndLeavesNothingBehind)
{
    if (!ts::enterPrivateMounts()) {
        GTEST_SKIP() << "needs a mount namespace of its own (root or user namespaces)";
    }
    ASSERT_EQ(::mount("tmpfs", sandbox.work().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    mounted_ = true;
    const std::string old = ts::randomBytes(10000, 11);
    ts::writeFile(sandbox.work() + "/cat.jpg", old);
    if (GetParam().storage == Storage::ReadOnly) {
        ASSERT_EQ(::mount("tmpfs", sandbox.work().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0)
            << std::strerror(errno);
    }
    ts::ServerProcess server(sandbox.work(), sandbox.logFile());
    const rel::ServingProcessReaper reaper(server.process().pid());

    const std::size_t size = GetParam().storage == Storage::Full ? 100000 : 1000;
    for (const char *name : {"cat.jpg", "new.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(uploadOnNewConnection(name, ts::randomBytes(size, 12)), "RST");
        EXPECT_EQ(ts::listDir(sandbox.work()), std::vector<std::string>{"cat.jpg"});
        EXPECT_TRUE(holdsExactly(sandbox.work() + "/cat.jpg", old));
    }
    expectNoServingProcessLeft(server);
    EXPECT_TRUE(rel::listenerGreets());
    EXPECT_EQ(sandbox.leaks(), "");

    if (GetParam().storage == Storage::Full) {
        // The space the failed uploads took is free again: 40 KB fit beside
        // the old file only if no partial file stayed.
        const std::string fits = ts::randomBytes(40000, 13);
        EXPECT_EQ(uploadOnNewConnection("new.jpg", fits), "ACK");
        EXPECT_TRUE(holdsExactly(sandbox.work() + "/new.jpg", fits));
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, BrokenStorage,
                         testing::Values(StorageCase{"Full", Storage::Full},
                                         StorageCase{"ReadOnly", Storage::ReadOnly}),
                         [](const testing::TestParamInfo<StorageCase> &info) { return info.param.label; });

} // namespace
