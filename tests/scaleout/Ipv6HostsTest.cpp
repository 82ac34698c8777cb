// IPv6 between two hosts: the server on one, raw connections and the real
// client on the other, joined by a link with addresses of their own in both
// families (network namespaces the test makes, which go with it).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "HostsFile.hpp"
#include "ScaleOutSupport.hpp"

namespace {

using namespace scaleout;

const char *const kServerIpv4 = "10.19.0.1";
const char *const kClientIpv4 = "10.19.0.2";
const char *const kServerIpv6 = "fd19::1";
const char *const kClientIpv6 = "fd19::2";
// The explicit length of 100 makes the final \0 part of the string: 14 + 42 + 44 bytes. Built from
// the literal alone, the string would stop at the \0 with 99 bytes, and the test would leave the
// last byte unread in front of the next reply.
const std::string kGreeting("Welcome User!\nUse 'quit' to close connetion and server!\nUse 'shutdown' to close "
                            "client and server\n\n\0",
                            100);
// 25 visible bytes including the newline, and the \0 as the 26th, kept by the explicit length as
// above.
const std::string kUnknownReply("Server: Unknown command!\n\0", 26);

std::string connectionLine(const std::string &address) { return "server: got connection from " + address + "\n"; }

class TwoHostsOverIpv6 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip returns from SetUp and gtest then leaves out the test body, so what a machine
        // cannot provide is not reported as a failure.
        if (!ts::inPrivateNetwork()) {
            GTEST_SKIP() << "needs a network namespace of its own for its links";
        }
        const std::string ip = ts::ipCommand();
        if (ip.empty()) {
            GTEST_SKIP() << "iproute2's ip is not installed";
        }
        try {
            serverHost_.emplace("server6");
            clientHost_.emplace("client6");
        } catch (const NoNamespaces &missing) {
            GTEST_SKIP() << "needs network namespaces: " << missing.why;
        }
        std::string output;
        ts::ProcessOptions quiet;
        quiet.stdinFromPipe = false;
        // One command makes both ends and puts each straight into its host's namespace, found by
        // process id. Nothing is left in the test's own namespace.
        ts::Process link({ip, "link", "add", "srv0", "netns", std::to_string(serverHost_->pid()), "type", "veth",
                          "peer", "name", "cli0", "netns", std::to_string(clientHost_->pid())},
                         quiet);
        // An empty status differs from 0 too, so a command that did not end within 20 seconds
        // counts as failed.
        if (link.waitExit(20s) != std::optional<int>(0)) {
            GTEST_SKIP() << "cannot make a veth pair: " << link.err.text();
        }
        // The /24 gives each side a direct route to the other, so neither needs a gateway. The &&
        // chain stops at the first failing command, whose message is then in output.
        ASSERT_TRUE(serverHost_->run("ip link set lo up && ip addr add " + std::string{kServerIpv4} +
                                         "/24 dev srv0 && ip link set srv0 up",
                                     &output))
            << output;
        ASSERT_TRUE(clientHost_->run("ip link set lo up && ip addr add " + std::string{kClientIpv4} +
                                         "/24 dev cli0 && ip link set cli0 up",
                                     &output))
            << output;
        std::string why;
        // The || stops at the first host that fails, so why describes that one.
        if (!addIpv6Address(*serverHost_, std::string{kServerIpv6} + "/64", "srv0", why) ||
            !addIpv6Address(*clientHost_, std::string{kClientIpv6} + "/64", "cli0", why)) {
            GTEST_SKIP() << "no IPv6 between the test's hosts: " << why;
        }
        ts::ProcessOptions options;
        // The server stores uploads in its working directory. Its log goes to another directory,
        // so a listing of the store holds uploads and nothing of the test's.
        options.workingDirectory = store_.path();
        options.stdoutFile = log_;
        options.stdinFromPipe = false;
        // setpriv and nsenter each replace themselves with the next program, so the process
        // started here becomes the server. It enters the network namespace alone and still sees
        // the test's files by the same paths.
        server_.emplace(std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/nsenter",
                                                 "--net=" + serverHost_->netns(), "--", ts::serverBinary()},
                        options);
        const auto deadline = ts::Clock::now() + 10s;
        // Connections made before this line appears could be refused. The line also stays in the
        // log and opens the text that the tests compare.
        while (log().find("server: waiting for connections...\n") == std::string::npos) {
            ASSERT_LT(ts::Clock::now(), deadline) << "the server did not start: " << log() << server_->err.text();
            std::this_thread::sleep_for(10ms);
        }
    }

    [[nodiscard]] std::string log() const { return ts::clientEvents(ts::readFile(log_)); }

    // The real client on the client's host, given `host`, uploading `file`
    // (already in its directory) under `name`; returns its exit status.
    std::optional<int> uploadWithTheClient(const std::string &host, const std::string &file, const std::string &name)
    {
        ts::ProcessOptions options;
        options.workingDirectory = clientFiles_.path();
        ts::Process client({"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/nsenter",
                            "--net=" + clientHost_->netns(), "--", ts::clientBinary(), host},
                           options);
        // Both answers are written at once, without waiting for prompts: the pipe keeps the name
        // until the client reads it. Closing the pipe then gives the client an end of input
        // instead of a wait for another command.
        client.writeStdin("image " + file + "\n" + name + "\n");
        client.closeStdin();
        const std::optional<int> status = client.waitExit(30s);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the
        // status is returned in either case.
        EXPECT_NE(client.out.text().find("Image transmittion ended up successfully!\n"), std::string::npos)
            << client.out.text() << client.err.text();
        return status;
    }

    std::optional<Host> serverHost_;
    std::optional<Host> clientHost_;
    ts::TempDir store_;
    ts::TempDir clientFiles_;
    ts::TempDir logDir_;
    // Initialised from logDir_, which therefore has to be declared before it.
    const std::string log_ = logDir_.file("server.log");
    std::optional<ts::Process> server_;
};

// The server on its host listens on both families; each client is logged
// by its own address, an IPv4 one in dotted form.
TEST_F(TwoHostsOverIpv6, EachClientIsLoggedByItsOwnAddress)
{
    // IPv6 first, then IPv4: the log comparison below relies on this order.
    for (const std::string &to : {std::string{kServerIpv6}, std::string{kServerIpv4}}) {
        SCOPED_TRACE(to);
        ts::Connection connection = connectFrom(*clientHost_, to);
        EXPECT_EQ(connection.receiveExactly(kGreeting.size()), kGreeting);
        connection.send("hello\n");
        EXPECT_EQ(connection.receiveExactly(kUnknownReply.size()), kUnknownReply);
    }
    EXPECT_EQ(log(), "server: waiting for connections...\n" + connectionLine(kClientIpv6) + "unknown command: hello\n" +
                         connectionLine(kClientIpv4) + "unknown command: hello\n");
}

// The real client uploads over IPv6, given the server's IPv6 address, and
// given a name that resolves only to it (in a hosts file of the test's own).
TEST_F(TwoHostsOverIpv6, TheRealClientUploadsByAddressAndByANameWithOnlyAnIpv6Address)
{
    ts::TempDir names;
    // The name has this one line and no IPv4 address, so the client cannot reach the server by
    // falling back to IPv4. The object lives until the test ends and so covers both uploads.
    const ts::HostsFile hosts(names, std::string{kServerIpv6} + " six.test\n");
    if (!hosts.why.empty()) {
        GTEST_SKIP() << hosts.why;
    }
    const struct {
        std::string host;
        std::string name;
        std::size_t size;
    } cases[] = {
        {kServerIpv6, "literal", 5848900},
        {"six.test", "named", 123457},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        const std::string image = ts::randomBytes(c.size, static_cast<std::uint32_t>(c.size));
        ts::writeFile(clientFiles_.file(c.name + ".png"), image);
        EXPECT_EQ(uploadWithTheClient(c.host, c.name + ".png", c.name), std::optional<int>(0));
        // Compared inside EXPECT_TRUE so that a mismatch prints the name, not megabytes of image
        // bytes.
        EXPECT_TRUE(ts::readFile(store_.file(c.name + ".png")) == image) << c.name;
    }
    const std::string text = log();
    // Counts the connections and checks each against the full line with its newline, so fd19::20
    // would not pass for fd19::2. Two are expected, one for each case.
    std::size_t lines = 0;
    for (std::size_t at = text.find("server: got connection from "); at != std::string::npos;
         at = text.find("server: got connection from ", at + 1)) {
        ++lines;
        EXPECT_EQ(text.compare(at, connectionLine(kClientIpv6).size(), connectionLine(kClientIpv6)), 0) << text;
    }
    EXPECT_EQ(lines, 2U) << text;
    EXPECT_EQ(ts::listDir(store_.path()), (std::vector<std::string>{"literal.png", "named.png"}));
}

} // namespace
