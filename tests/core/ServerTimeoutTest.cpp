// How long the real server waits for a client: the idle time-out outside an
// upload, the bound on each metadata message, the grace after a reject. The
// long default is read off the serving process's own socket rather than
// waited for; the short waits are run with a short --idle-timeout.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "Protocol.hpp"
#include "TestSupport.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

const std::string kIdleEnd = "Sended Timeout to client: Resource temporarily unavailable\n";

// The receive time-out the serving process has set on its end of a
// connection, read from that socket itself: it is duplicated out of the
// serving process with pidfd_getfd. Fails the test where that cannot be done.
class ServingSocket {
public:
    ServingSocket(pid_t listener, const ts::Connection &connection)
        : listener_(listener), port_(localPort(connection.fd()))
    {
    }

    // The time-out in force (SO_RCVTIMEO, or SO_SNDTIMEO), or nullopt when
    // the serving process or its socket cannot be reached.
    std::optional<std::chrono::microseconds> timeout(int option = SO_RCVTIMEO) const
    {
        for (const pid_t pid : ts::childrenOf(listener_)) {
            const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            if (pidfd < 0) {
                continue;
            }
            std::optional<std::chrono::microseconds> found = timeoutOfPeer(pid, pidfd, option);
            ::close(pidfd);
            if (found) {
                return found;
            }
        }
        return std::nullopt;
    }

    // Waits until the serving process has set `expected`: it sets its
    // time-outs just after the replies the test waits for.
    bool waitFor(std::chrono::microseconds expected) const
    {
        const auto deadline = ts::Clock::now() + ts::kDefaultWait;
        while (ts::Clock::now() < deadline) {
            if (timeout() == expected) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        last_ = timeout();
        return false;
    }

    std::string lastSeen() const
    {
        return last_ ? std::to_string(last_->count()) + " us" : "no socket";
    }

private:
    static int localPort(int fd)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) < 0) {
            return -1;
        }
        return ntohs(address.sin_port);
    }

    // The serving process's socket may be IPv4 or, accepted by a listener
    // that takes both families, IPv6 with the client's address mapped.
    static int peerPort(int fd)
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) < 0) {
            return -1;
        }
        if (address.ss_family == AF_INET) {
            return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
        }
        if (address.ss_family == AF_INET6) {
            return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
        }
        return -1;
    }

    std::optional<std::chrono::microseconds> timeoutOfPeer(pid_t pid, int pidfd, int option) const
    {
        const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        DIR *dir = ::opendir(fdDir.c_str());
        if (dir == nullptr) {
            return std::nullopt;
        }
        std::optional<std::chrono::microseconds> found;
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const int theirs = std::stoi(entry->d_name);
            const int ours = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, theirs, 0));
            if (ours < 0) {
                continue;
            }
            if (peerPort(ours) == port_) {
                timeval tv{};
                socklen_t length = sizeof tv;
                if (::getsockopt(ours, SOL_SOCKET, option, &tv, &length) == 0) {
                    found = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
                }
            }
            ::close(ours);
            if (found) {
                break;
            }
        }
        ::closedir(dir);
        return found;
    }

    pid_t listener_;
    int port_;
    mutable std::optional<std::chrono::microseconds> last_;
};

ts::Connection greeted()
{
    ts::Connection connection = ts::Connection::open();
    EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), std::string(proto::kGreeting));
    return connection;
}

// The metadata of an upload up to its first verdict, which is returned.
std::string sendMetadata(ts::Connection &connection, const std::string &name, std::int32_t size,
                         std::int32_t checksum)
{
    connection.send(std::string(proto::kSendMetadata) + name + "\0"s);
    EXPECT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::nameReceipt(name));
    connection.send(ts::int32Field(size));
    EXPECT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(size));
    connection.send(ts::int32Field(checksum));
    EXPECT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(checksum));
    connection.send(proto::kTrigger);
    return connection.receiveExactly(3);
}

bool noServingProcessWithin(ts::ServerProcess &server, std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    while (!ts::childrenOf(server.process().pid()).empty()) {
        if (ts::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct StateCase {
    const char *label;
    std::vector<std::string> arguments;
    std::chrono::microseconds atGreeting;
    std::chrono::microseconds afterStored;
    std::chrono::microseconds afterReject;
    // A reply untaken is waited for 30 seconds at most.
    std::chrono::microseconds sendWait;
};

void PrintTo(const StateCase &c, std::ostream *os) { *os << c.label; }

class ServerTimeouts : public ::testing::TestWithParam<StateCase> {};

// The time-out in force at each state of a connection: the idle time-out
// outside an upload (300 seconds unless told otherwise), 10 seconds for each
// metadata message, 5 for each wait for data, after a reject the grace of 10
// seconds or the idle time-out if that is shorter. A send waits at most the
// idle time-out, and never more than 30 seconds, throughout.
TEST_P(ServerTimeouts, EachStateOfAConnectionHasItsWait)
{
    const StateCase &c = GetParam();
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", c.arguments);
    ts::Connection connection = greeted();
    const ServingSocket socket(server.process().pid(), connection);
    if (!socket.timeout()) {
        GTEST_SKIP() << "the serving process's socket cannot be reached here (pidfd_getfd: "
                     << std::strerror(errno) << ")";
    }
    EXPECT_TRUE(socket.waitFor(c.atGreeting)) << socket.lastSeen();
    // A client that stops reading its replies is waited for no longer.
    EXPECT_EQ(socket.timeout(SO_SNDTIMEO), c.sendWait);

    connection.send(proto::kSendMetadata);
    EXPECT_TRUE(socket.waitFor(10s)) << "metadata: " << socket.lastSeen();
    connection.send("a.jpg\0"s);
    ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::nameReceipt("a.jpg"));
    connection.send(ts::int32Field(4));
    ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(4));
    connection.send(ts::int32Field(4));
    ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(4));
    connection.send(proto::kTrigger);
    ASSERT_EQ(connection.receiveExactly(3), "ACK");
    EXPECT_TRUE(socket.waitFor(5s)) << "data: " << socket.lastSeen();
    connection.send("abcd");
    ASSERT_EQ(connection.receiveExactly(3), "ACK");
    EXPECT_TRUE(socket.waitFor(c.afterStored)) << "after a stored upload: " << socket.lastSeen();

    ASSERT_EQ(sendMetadata(connection, "a.jpg", 1234, 11), "RST");
    EXPECT_TRUE(socket.waitFor(c.afterReject)) << "after a reject: " << socket.lastSeen();
    connection.send(proto::kSendMetadata);
    EXPECT_TRUE(socket.waitFor(10s)) << "metadata after a reject: " << socket.lastSeen();
    EXPECT_EQ(socket.timeout(SO_SNDTIMEO), c.sendWait);
}

INSTANTIATE_TEST_SUITE_P(
    IdleTimeouts, ServerTimeouts,
    ::testing::Values(StateCase{"Default", {}, 300s, 300s, 10s, 30s},
                      StateCase{"Longer", {"--idle-timeout=3600"}, 3600s, 3600s, 10s, 30s},
                      StateCase{"Shorter", {"--idle-timeout=4"}, 4s, 4s, 4s, 4s},
                      StateCase{"None", {"--idle-timeout=0"}, 0s, 0s, 10s, 30s}),
    [](const ::testing::TestParamInfo<StateCase> &info) { return std::string(info.param.label); });

TEST(IdleTimeout, SilentConnectionGetsTheLastRstAndIsClosed)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", {"--idle-timeout=2"});
    const auto start = ts::Clock::now();
    ts::Connection connection = greeted();
    EXPECT_EQ(connection.receiveUntilClosed(), "RST");
    EXPECT_TRUE(connection.closed());
    EXPECT_GE(ts::Clock::now() - start, 2s) << "closed before the idle time-out";
    const std::string closed = "server: closed connection from 127.0.0.1\n";
    EXPECT_TRUE(server.err().waitFor(kIdleEnd + closed));
    EXPECT_EQ(server.err().text(), kIdleEnd + closed);
    EXPECT_TRUE(noServingProcessWithin(server, 5s));
    EXPECT_TRUE(server.process().running());
    greeted(); // the listener serves on
}

// The time-out bounds each silence, not the connection: a user who types now
// and then stays connected as long as they like.
TEST(IdleTimeout, EachLineStartsTheWaitAfresh)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", {"--idle-timeout=3"});
    ts::Connection connection = greeted();
    const auto start = ts::Clock::now();
    for (int i = 1; i <= 7; ++i) {
        std::this_thread::sleep_until(start + i * 1s);
        connection.send("still here\n");
        ASSERT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()),
                  std::string(proto::kUnknownCommandReply))
            << "line " << i;
    }
    EXPECT_FALSE(connection.closed());
    EXPECT_EQ(server.err().text(), "");
    EXPECT_EQ(connection.receiveUntilClosed(), "RST");
    EXPECT_TRUE(server.err().waitFor(kIdleEnd));
}

// A stored upload used to switch the time-out off; the idle time-out
// applies again.
TEST(IdleTimeout, AppliesAgainAfterAStoredUpload)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", {"--idle-timeout=2"});
    ts::Connection connection = greeted();
    ASSERT_EQ(sendMetadata(connection, "a.jpg", 4, 4), "ACK");
    connection.send("abcd");
    ASSERT_EQ(connection.receiveExactly(3), "ACK");
    const auto stored = ts::Clock::now();
    EXPECT_EQ(connection.receiveUntilClosed(), "RST");
    EXPECT_GE(ts::Clock::now() - stored, 2s);
    EXPECT_EQ(ts::readFile(dir.file("a.jpg")), "abcd");
    EXPECT_TRUE(server.err().waitFor(kIdleEnd));
}

// An idle time-out shorter than the grace after a reject is not lengthened
// by the reject.
TEST(IdleTimeout, ShorterThanTheGraceAfterARejectWins)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", {"--idle-timeout=2"});
    ts::Connection connection = greeted();
    ASSERT_EQ(sendMetadata(connection, "a.jpg", 1234, 11), "RST");
    const auto rejected = ts::Clock::now();
    EXPECT_EQ(connection.receiveUntilClosed(9s), "RST");
    EXPECT_TRUE(connection.closed()) << "still open 9 seconds after the reject";
    EXPECT_GE(ts::Clock::now() - rejected, 2s);
    EXPECT_TRUE(server.err().waitFor(kIdleEnd));
}

// A client that starts an upload and then says nothing holds no serving
// process for ever, even where idle connections are allowed: each metadata
// message is waited for 10 seconds at most.
TEST(MetadataTimeout, SilenceInTheMetadataEndsTheServingProcess)
{
    const struct {
        const char *label;
        std::string sent;
        std::string replies;
    } cases[] = {
        {"after the command word", std::string(proto::kSendMetadata), ""},
        {"after the name", "snd_metadatalost.jpg\0"s, ts::nameReceipt("lost.jpg")},
    };
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", {"--idle-timeout=0"});
    std::string expectedErr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::Connection connection = greeted();
        const auto start = ts::Clock::now();
        connection.send(c.sent);
        EXPECT_EQ(connection.receiveUntilClosed(20s), c.replies);
        EXPECT_TRUE(connection.closed()) << "still waiting for the metadata after 20 seconds";
        EXPECT_GE(ts::Clock::now() - start, 10s);
        expectedErr += "reading stream message: Resource temporarily unavailable\n"
                       "server: closed connection from 127.0.0.1\n";
        EXPECT_TRUE(server.err().waitFor(expectedErr));
        EXPECT_TRUE(noServingProcessWithin(server, 5s));
    }
    EXPECT_EQ(server.err().text(), expectedErr);
    EXPECT_TRUE(ts::listDir(dir.path()).empty());
}

} // namespace
