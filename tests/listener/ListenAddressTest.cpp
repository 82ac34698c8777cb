// Where the server listens: every address by default, only the addresses of
// --listen when given (one host behind its own balancer listens on loopback
// alone), and a port or an address that cannot be had named with its reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "ListenerSupport.hpp"
#include "Protocol.hpp"

namespace {

using namespace listener_testing;

// Connects, reads the greeting and closes: true when the server answered
// on `address`; false when nothing listens there (refused).
bool greetsOn(const std::string &address)
{
    const int fd = connectOnce(address);
    if (fd < 0) {
        EXPECT_EQ(errno, ECONNREFUSED) << address;
        return false;
    }
    ts::Connection connection(fd);
    EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), proto::kGreeting) << address;
    return true;
}

// A server started with `arguments` that cannot listen: its exit status and
// both streams.
struct Failed {
    std::optional<int> status;
    std::string out;
    std::string err;
};
Failed startFailing(const std::vector<std::string> &arguments, const std::string &directory)
{
    ts::ProcessOptions options;
    options.workingDirectory = directory;
    options.stdinFromPipe = false;
    std::vector<std::string> argv{ts::serverBinary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ts::Process server(argv, options);
    Failed failed;
    failed.status = server.waitExit();
    (void)server.out.waitForEnd();
    (void)server.err.waitForEnd();
    failed.out = server.out.text();
    failed.err = server.err.text();
    return failed;
}

// Only the named addresses take connections; the others of the host are
// refused, IPv4 ones beside an IPv6 address too, and a second server can
// listen on another address of the same port beside the first.
TEST(ListenAddresses, OnlyTheNamedAddressesTakeConnections)
{
    const bool ipv6 = haveIpv6Loopback();
    ts::TempDir dir;
    ts::TempDir otherDir;
    const ts::ServerProcess server(dir.path(), "", {ipv6 ? "--listen=127.0.0.2,[::1]" : "--listen=127.0.0.2"});
    EXPECT_TRUE(greetsOn("127.0.0.2"));
    EXPECT_FALSE(greetsOn("127.0.0.1"));
    EXPECT_FALSE(greetsOn("127.0.0.3"));
    if (ipv6) {
        EXPECT_TRUE(greetsOn("::1"));
    }
    const ts::ServerProcess beside(otherDir.path(), "", {"--listen=127.0.0.3"});
    EXPECT_TRUE(greetsOn("127.0.0.3"));
    EXPECT_TRUE(greetsOn("127.0.0.2"));
}

// Whatever keeps the server from listening, standard output keeps the
// words it always had, and standard error says which port and address,
// and why, in one line.
TEST(ListenAddresses, APortOrAnAddressThatCannotBeHadIsNamedWithItsReason)
{
    ts::TempDir dir;
    ts::TempDir otherDir;
    const ts::ServerProcess first(dir.path(), "", {"--listen=127.0.0.1"});
    const struct {
        std::vector<std::string> arguments;
        std::string err;
    } cases[] = {
        {{}, "server: cannot listen on port 26386: Address already in use\n"},
        {{"--listen=127.0.0.1"}, "server: cannot listen on 127.0.0.1 port 26386: Address already in use\n"},
        {{"--listen=127.0.0.5,192.0.2.1"},
         "server: cannot listen on 192.0.2.1 port 26386: Cannot assign requested address\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "every address" : c.arguments.front());
        const Failed failed = startFailing(c.arguments, otherDir.path());
        EXPECT_EQ(failed.status, std::optional<int>(1));
        EXPECT_EQ(failed.out, "bind socket to server_addr");
        EXPECT_EQ(failed.err, c.err);
    }
    EXPECT_TRUE(greetsOn("127.0.0.1")) << "the first server is unharmed";
}

// A service manager's socket unit says where the server listens; --listen
// beside it is not used, and the server says so.
TEST(ListenAddresses, ASocketPassedByTheManagerWinsAndTheServerSaysSo)
{
    const HeldSocket held;
    ts::TempDir dir;
    ts::TempDir logDir;
    const std::unique_ptr<ts::Process> server =
        startOnSocket(held.fd(), dir.path(), logDir.file("server.log"), {"--listen=127.0.0.2"});
    EXPECT_TRUE(greetsOn("127.0.0.1"));
    EXPECT_TRUE(server->err.waitFor("server: --listen is not used: the service manager passed the listening sockets"))
        << server->err.text();
}

} // namespace
