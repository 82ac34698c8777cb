// A client that sends and never reads its replies: the server keeps at most
// one reply unsent for it, reads nothing more while one is unsent, and ends
// the connection once its replies have not been taken for 30 seconds; and
// what the client sends meanwhile takes at most 64 KiB of the server's
// kernel memory, before any upload and after one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CoreSupport.hpp"
#include "Protocol.hpp"
#include "TcpTable.hpp"
#include "TestSupport.hpp"
#include "UploadTestSupport.hpp"

namespace {

namespace ts = testing_support;
namespace ut = upload_testing;
using namespace std::chrono_literals;

const std::string kEndLinePart = ": its replies were not taken for 30 s\n";
const std::string kUnknownLine = "unknown command: ";
// The kernel's buffer a serving socket may fill with what it has not read.
constexpr std::uint32_t kReceiveBound = 64 * 1024;

// A connection with a tiny receive buffer, as a client that means to read
// nothing sets it up, sending each byte at once; its greeting is left
// unread too.
int connectWithoutReading(std::uint16_t &localPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int size = 4096;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    struct sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(proto::kPort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (::connect(fd, reinterpret_cast<struct sockaddr *>(&server), sizeof server) == 0) {
            struct sockaddr_in local{};
            socklen_t length = sizeof local;
            (void)::getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length);
            localPort = ntohs(local.sin_port);
            return fd;
        }
        std::this_thread::sleep_for(50ms);
    }
    (void)::close(fd);
    return -1;
}

// Both ends of the connection from `clientPort`, as the kernel's table shows
// them at one moment.
struct BothEnds {
    std::uint64_t serverUnacknowledged = 0; // replies sent or written, not taken
    std::uint64_t serverUnread = 0;         // the client's bytes the server has not read
    std::uint64_t clientUnread = 0;         // the server's bytes the client has not read
};

BothEnds bothEnds(std::uint16_t clientPort)
{
    BothEnds ends;
    for (const tcp_table::TcpSocket &socket : tcp_table::sockets()) {
        if (socket.localPort == proto::kPort && socket.remotePort == clientPort) {
            ends.serverUnacknowledged = socket.transmitQueue;
            ends.serverUnread = socket.receiveQueue;
        }
        if (socket.localPort == clientPort && socket.remotePort == proto::kPort) {
            ends.clientUnread = socket.receiveQueue;
        }
    }
    return ends;
}

// The server's end of the connection from `clientPort`, as its socket
// diagnostics show it; nothing when it is not (or no longer) there.
std::optional<tcp_table::SocketMemory> serverEnd(std::uint16_t clientPort)
{
    for (const tcp_table::SocketMemory &socket : tcp_table::socketMemory(proto::kPort)) {
        if (socket.remotePort == clientPort) {
            return socket;
        }
    }
    return std::nullopt;
}

// One byte at a time, each sent once the one before has its reply in the
// client's buffer, until a reply stays unsent at the server because the
// client's window is shut: its buffer is full, and from then on the server
// reads no more. (A reply may be unsent for a moment on a loaded machine
// with the window open.) Lock-step, so each byte is a read of its own
// whatever the server's pace. False when neither came within the bound.
bool untilAReplyStaysUnsent(int fd, std::uint16_t port)
{
    for (int sent = 0; sent < 10000; ++sent) {
        const std::uint64_t before = bothEnds(port).clientUnread;
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
            return false;
        }
        const auto deadline = ts::Clock::now() + 10s;
        for (;;) {
            if (bothEnds(port).clientUnread >= before + proto::kUnknownCommandReply.size()) {
                break;
            }
            const std::optional<tcp_table::SocketMemory> end = serverEnd(port);
            if (end && end->unsent > 0 && end->peerWindow.value_or(0) == 0) {
                return true;
            }
            if (ts::Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    return false;
}

// Sends one byte a millisecond, `count` in all, never reading; each byte a
// packet of its own, as a client trickling lines sends them. What the
// server's end held at most meanwhile, sampled as it goes.
struct Held {
    std::uint32_t unsent = 0;
    std::uint32_t receiveMemory = 0;
    std::uint32_t receiveBuffer = 0;
    std::uint64_t unacknowledged = 0;
    int samples = 0;
};

// It stops early once `within` has passed, so that what follows is judged
// while the server still holds the connection, whose patience with replies
// not taken (30 s) counts from before the trickle.
Held trickleWithoutReading(int fd, std::uint16_t port, int count, std::chrono::milliseconds within = 10s)
{
    Held most;
    auto next = ts::Clock::now();
    const auto end = next + within;
    for (int i = 0; i < count && ts::Clock::now() < end; ++i) {
        (void)::send(fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (i % 20 == 0) {
            if (const std::optional<tcp_table::SocketMemory> end = serverEnd(port)) {
                most.unsent = std::max(most.unsent, end->unsent);
                most.receiveMemory = std::max(most.receiveMemory, end->receiveMemory);
                most.receiveBuffer = std::max(most.receiveBuffer, end->receiveBuffer);
                ++most.samples;
            }
            most.unacknowledged = std::max(most.unacknowledged, bothEnds(port).serverUnacknowledged);
        }
        next += 1ms;
        std::this_thread::sleep_until(next);
    }
    return most;
}

TEST(RepliesNotTaken, HoldOnlyAFewRepliesAndEndTheConnectionAfter30Seconds)
{
    ts::TempDir dir;
    ts::TempDir logDir;
    const std::string log = logDir.file("server.log");
    ts::ServerProcess server(dir.path(), log);
    const pid_t listener = server.process().pid();
    std::uint16_t port = 0;
    const int fd = connectWithoutReading(port);
    ASSERT_GE(fd, 0) << std::strerror(errno);

    // One-byte lines; the server answers each it reads with a reply of its
    // own, until the client's tiny buffer is full and a reply stays unsent;
    // then more, which the server must leave unread.
    ASSERT_TRUE(untilAReplyStaysUnsent(fd, port)) << "every reply was taken";
    const Held most = trickleWithoutReading(fd, port, 3000);
    ASSERT_GT(most.samples, 0) << "the server's end of the connection was never seen";
    const BothEnds ends = bothEnds(port);
    // How many of them reach its socket is the kernel's affair (a window that
    // shuts keeps them at the client); some do, and stay unread.
    ASSERT_GT(ends.serverUnread, 0U) << "the server went on reading";
    // Nothing is read while a reply is unsent, so no second one is queued
    // behind it; the kernel holds a few KiB of replies at most.
    EXPECT_LE(most.unsent, proto::kUnknownCommandReply.size()) << "bytes of replies written and not sent";
    EXPECT_LE(most.unacknowledged, 64U * 1024U) << "bytes of replies held for a client that reads nothing";

    // Every line the server read was answered, and the answers are all in
    // the client's buffer or on their way: no line was read whose reply
    // waits unwritten. The log has each line before its reply goes out.
    const std::uint64_t replyBytes = ends.clientUnread + ends.serverUnacknowledged - proto::kGreeting.size();
    ASSERT_EQ(replyBytes % proto::kUnknownCommandReply.size(), 0U) << replyBytes;
    const int replies = static_cast<int>(replyBytes / proto::kUnknownCommandReply.size());
    EXPECT_TRUE(core_support::waitForCount(log, kUnknownLine, replies)) << ts::readFile(log);
    // A line read past them would reach the log within this grace.
    EXPECT_FALSE(core_support::waitForCount(log, kUnknownLine, replies + 1, 2s))
        << "a line was read while a reply was unsent";

    // 30 seconds after its replies stopped being taken, the connection is
    // ended and logged. The wait is bounded well past that.
    EXPECT_TRUE(core_support::waitForCount(log, "server: ended connection from 127.0.0.1" + kEndLinePart, 1, 60s))
        << ts::readFile(log);
    const auto deadline = ts::Clock::now() + 10s;
    bool ended = false;
    while (!(ended = ts::childrenOf(listener).empty()) && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ended) << "the serving process still runs";
    (void)::close(fd);

    // An honest client that reads its replies is served as ever.
    ts::Connection honest = ts::Connection::open();
    EXPECT_EQ(honest.receiveExactly(proto::kGreeting.size()), proto::kGreeting);
    for (int i = 0; i < 100; ++i) {
        honest.send("x\n");
        ASSERT_EQ(honest.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    }
}

// Once the server reads no more (its replies are not taken), every byte the
// client goes on sending waits in the server's socket, each in a packet of
// its own: left to the kernel's autotuning that socket grew to megabytes.
// Outside an upload's data it takes at most 64 KiB (and one packet past
// it), on a fresh connection and on one that has just stored the largest
// image, whose data had the kernel's own sizing.
struct SilentCase {
    const char *label;
    bool uploadFirst;
};

void PrintTo(const SilentCase &c, std::ostream *os) { *os << c.label; }

class SilentReader : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentReader, HoldsAtMost64KiBOfTheServersReceiveMemory)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path());
    std::uint16_t port = 0;
    const int fd = connectWithoutReading(port);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ts::Connection connection(fd);
    const std::string image = ts::randomBytes(static_cast<std::size_t>(proto::kMaxImageSize), 34);
    if (GetParam().uploadFirst) {
        ASSERT_EQ(connection.receiveExactly(proto::kGreeting.size()), proto::kGreeting);
        ASSERT_EQ(ut::upload(connection, "large.jpg", image), "ACKACK");
        ASSERT_EQ(ts::readFile(dir.file("large.jpg")), image);
    }

    ASSERT_TRUE(untilAReplyStaysUnsent(fd, port)) << "every reply was taken";
    const Held most = trickleWithoutReading(fd, port, 6000);
    ASSERT_GT(most.samples, 0) << "the server's end of the connection was never seen";
    // However many of them the kernel let through, some wait unread.
    ASSERT_GT(bothEnds(port).serverUnread, 0U) << "the server went on reading";
    EXPECT_LE(most.receiveBuffer, kReceiveBound);
    EXPECT_LE(most.receiveMemory, kReceiveBound + 16U * 1024U) << "bytes of kernel memory for unread bytes";
}

INSTANTIATE_TEST_SUITE_P(Connections, SilentReader,
                         ::testing::Values(SilentCase{"Fresh", false}, SilentCase{"AfterAStoredUpload", true}),
                         [](const ::testing::TestParamInfo<SilentCase> &info) { return info.param.label; });

} // namespace
