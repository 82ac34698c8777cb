// A client that sends lines and never reads its replies: the server keeps
// only a few replies for it, reads nothing more while one is unsent, and
// ends the connection once its replies have not been taken for 30 seconds.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Protocol.hpp"
#include "TcpTable.hpp"
#include "TestSupport.hpp"

namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;

const std::string kEndLinePart = ": its replies were not taken for 30 s\n";

// A connection with a tiny receive buffer, as a client that means to read
// nothing sets it up; its greeting is left unread too.
int connectWithoutReading(std::uint16_t &localPort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    const int size = 4096;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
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

// What the server's side of the connection holds unacknowledged or unsent.
std::uint64_t heldByServer(pid_t listener, std::uint16_t clientPort)
{
    std::uint64_t held = 0;
    for (const tcp_table::TcpSocket &socket : tcp_table::sockets("/proc/" + std::to_string(listener))) {
        if (socket.localPort == proto::kPort && socket.remotePort == clientPort) {
            held = socket.transmitQueue;
        }
    }
    return held;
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

    // One-byte lines, as fast as the connection takes them, for a while;
    // the server answers each it reads with a reply of its own.
    std::uint64_t mostHeld = 0;
    std::size_t linesSent = 0;
    const auto sendUntil = ts::Clock::now() + 3s;
    while (ts::Clock::now() < sendUntil) {
        for (int i = 0; i < 1000; ++i) {
            if (::send(fd, "x\n", 2, MSG_DONTWAIT | MSG_NOSIGNAL) != 2) {
                break;
            }
            ++linesSent;
        }
        mostHeld = std::max(mostHeld, heldByServer(listener, port));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(linesSent, 1000U) << "the connection took too few lines to show anything";
    // The kernel keeps a send buffer of a few KiB for the serving socket;
    // without a cap it grows to megabytes for such a client.
    EXPECT_LE(mostHeld, 64U * 1024U) << "bytes of replies held for a client that reads nothing";
    // Nothing more is read while replies wait, so the server holds no more
    // however long the client goes on.
    EXPECT_LE(heldByServer(listener, port), 64U * 1024U);

    // 30 seconds after its replies stopped being taken, the connection is
    // ended and logged. The wait is bounded well past that.
    const auto deadline = ts::Clock::now() + 60s;
    while (!ts::childrenOf(listener).empty() && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ts::childrenOf(listener).empty()) << "the serving process still runs";
    EXPECT_NE(ts::readFile(log).find("server: ended connection from 127.0.0.1" + kEndLinePart), std::string::npos)
        << ts::readFile(log);
    (void)::close(fd);

    // An honest client that reads its replies is served as ever.
    ts::Connection honest = ts::Connection::open();
    EXPECT_EQ(honest.receiveExactly(proto::kGreeting.size()), proto::kGreeting);
    for (int i = 0; i < 100; ++i) {
        honest.send("x\n");
        ASSERT_EQ(honest.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    }
}

} // namespace
