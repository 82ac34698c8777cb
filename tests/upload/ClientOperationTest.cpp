// The client as users run it: latency of uploads after the first, a server
// that gives its verdict while the data is still going out, and careless
// standard descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;

std::string descriptorTarget(pid_t pid, int fd)
{
    std::array<char, 256> target{};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    return n < 0 ? std::string("closed") : std::string(target.data(), static_cast<std::size_t>(n));
}

// The numbers of a process's socket descriptors.
std::vector<int> socketDescriptors(pid_t pid)
{
    std::vector<int> sockets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &name : ts::listDir(dir)) {
        const int fd = std::stoi(name);
        if (descriptorTarget(pid, fd).rfind("socket:", 0) == 0) {
            sockets.push_back(fd);
        }
    }
    return sockets;
}

// A copy of another process's descriptor, to look at its socket options.
class BorrowedDescriptor {
public:
    BorrowedDescriptor(pid_t pid, int fd)
    {
        const auto pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            return;
        }
        fd_ = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        ::close(pidfd);
    }
    ~BorrowedDescriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    BorrowedDescriptor(const BorrowedDescriptor &) = delete;
    BorrowedDescriptor &operator=(const BorrowedDescriptor &) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_ = -1;
};

constexpr std::string_view kFinalRstShown =
    "Server sended RST signal (not correct number of bytes sended)...please repeat image "
    "transmittion\n";

class ClientOperation : public ::testing::Test {
protected:
    ts::TempDir dir_;
};

TEST_F(ClientOperation, SocketSendsSmallMessagesWithoutWaitingForAcknowledgements)
{
    FakeServerSession session(dir_.path());
    const std::vector<int> sockets = socketDescriptors(session.client().pid());
    ASSERT_EQ(sockets.size(), 1U);
    const BorrowedDescriptor sock(session.client().pid(), sockets.front());
    if (sock.get() < 0) {
        GTEST_SKIP() << "cannot borrow the client's socket here: " << std::strerror(errno);
    }
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(::getsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    // Nagle's algorithm would hold the name back behind "snd_metadata" until
    // the server's delayed acknowledgement, on every upload after the first.
    EXPECT_NE(nodelay, 0);
}

TEST_F(ClientOperation, VerdictDuringTheDataStopsTheSendingAndIsShown)
{
    // Larger than the socket buffers of both ends together: a client that
    // only writes would block for ever once the server stops reading.
    const std::int32_t size = proto::kMaxImageSize;
    ts::writeFile(dir_.file("big.jpg"), ts::randomBytes(static_cast<std::size_t>(size), 41));
    FakeServerSession session(dir_.path());
    const int small = 4096;
    ASSERT_EQ(::setsockopt(session.peerFd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

    session.type("image big.jpg\n");
    ASSERT_TRUE(session.waitShown("Enter name: "));
    session.type("big\n");
    session.serveMetadata("big.jpg", size);
    session.reply("ACK");
    EXPECT_EQ(session.receive(65536).size(), 65536U);
    // As a server whose wait for data expired: the reject, then no more
    // reading.
    session.reply("RST");
    EXPECT_TRUE(session.waitShown(kFinalRstShown, 30s)) << session.shown();
    // A rejected upload: the session's end of input says so.
    EXPECT_EQ(session.endInput(), std::optional<int>(1));
}

struct ClientDescriptorsCase {
    const char *label;
    std::vector<int> closed;
};

void PrintTo(const ClientDescriptorsCase &c, std::ostream *os) { *os << c.label; }

class ClientWithClosedDescriptors : public ::testing::TestWithParam<ClientDescriptorsCase> {};

TEST_P(ClientWithClosedDescriptors, NoSocketTakesAStandardNumber)
{
    const std::vector<int> &closed = GetParam().closed;
    const bool consoleClosed = std::find(closed.begin(), closed.end(), STDIN_FILENO) != closed.end();
    ts::TempDir dir;
    ts::Listener listener;
    ts::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.setup.closedStandardDescriptors = closed;
    ts::Process client({ts::clientBinary(), "127.0.0.1"}, options);
    ts::Connection peer = listener.accept();
    peer.send(proto::kGreeting);
    if (!consoleClosed) {
        ASSERT_TRUE(client.out.waitFor(greetingText()) || !options.setup.closedStandardDescriptors.empty());
        for (int attempt = 0; attempt < 500 && socketDescriptors(client.pid()).empty(); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::vector<int> sockets = socketDescriptors(client.pid());
        ASSERT_EQ(sockets.size(), 1U);
        EXPECT_GT(sockets.front(), STDERR_FILENO);
        for (const int fd : closed) {
            EXPECT_EQ(descriptorTarget(client.pid(), fd), "/dev/null");
        }
        client.closeStdin();
    }
    // A closed console reads as its end: status 0, nothing sent. (Had the
    // socket taken number 0, the client would read its console from the
    // server.)
    EXPECT_EQ(client.waitExit(), std::optional<int>(0));
    EXPECT_EQ(peer.receiveUntilClosed(), "");
    EXPECT_EQ(client.err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ClientWithClosedDescriptors,
    ::testing::Values(ClientDescriptorsCase{"StandardInput", {STDIN_FILENO}},
                      ClientDescriptorsCase{"StandardError", {STDERR_FILENO}},
                      ClientDescriptorsCase{"AllThree", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}}),
    [](const ::testing::TestParamInfo<ClientDescriptorsCase> &info) {
        return std::string(info.param.label);
    });

} // namespace
