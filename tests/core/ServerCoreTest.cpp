// The real server over raw loopback connections: replies, the echo on its
// console, how connections end, and its serving processes.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CoreSupport.hpp"
#include "Protocol.hpp"
#include "TestSupport.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;
using namespace std::string_literals;
using core_support::countOf;
using core_support::kConnectedLine;
using core_support::kWaitingLine;

namespace {

const std::string kQuitEnd =
    "Server get quit sgnl. Closing Connection to client\nEnding connection.\n";

class ServerCore : public ::testing::Test {
protected:
    ts::Connection connect()
    {
        ts::Connection connection = ts::Connection::open();
        EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), std::string(proto::kGreeting));
        return connection;
    }

    ts::TempDir dir_;
    ts::ServerProcess server_{dir_.path()};
};

// Each unknown line is one line of the log, behind its label: printable
// characters as sent, every other byte spelt out, the line's own newline
// left out.
TEST_F(ServerCore, UnknownLinesGetTheReplyAndAreEchoedOneLineEach)
{
    const struct {
        std::string line;
        std::string shown;
    } cases[] = {
        {"hello\0there\0you\0"s, "hello\\0there\\0you\\0"}, // a split line as the client forwards it
        {"hello\n"s, "hello"},
        {"shutdown\n"s, "shutdown"}, // named in the greeting, yet no command
        {"please\0quit\n"s, "please\\0quit"}, // quit after the NUL is not text
        {"hello\0snd_metadata\n"s, "hello\\0snd_metadata"},
        {"QUIT\n"s, "QUIT"},
        {std::string(1024, 'z'), std::string(1024, 'z')}, // a whole receive buffer, taken in one read
        {"after\n"s, "after"},
    };
    ts::Connection connection = connect();
    std::string echoed;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line.substr(0, 40)));
        connection.send(c.line);
        EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()),
                  std::string(proto::kUnknownCommandReply));
        echoed += "unknown command: " + c.shown + "\n";
        EXPECT_TRUE(server_.out().waitFor(echoed));
    }
    // Nothing but the two log lines and one line per unknown line.
    EXPECT_EQ(server_.out().text(), kWaitingLine + kConnectedLine + echoed);
    // Exactly one reply per line: nothing more arrives before the reply to a
    // quit, which is none.
    EXPECT_EQ(connection.receiveSome(100ms), "");
    EXPECT_FALSE(connection.closed());
    connection.send("quit");
    EXPECT_EQ(connection.receiveUntilClosed(), "");
    EXPECT_TRUE(connection.closed());
}

TEST_F(ServerCore, QuitAnywhereInTheTextEndsTheConnection)
{
    const std::string lines[] = {
        "quit"s,
        "quit\n"s,
        "quitting"s,
        "please quit"s,
        "snd_metadata quit\n"s,
        "quit snd_metadata\n"s,
    };
    int ended = 0;
    for (const auto &line : lines) {
        SCOPED_TRACE(line);
        ts::Connection connection = connect();
        connection.send(line);
        // No reply: the connection just closes.
        EXPECT_EQ(connection.receiveUntilClosed(), "");
        EXPECT_TRUE(connection.closed());
        ++ended;
        // Its two lines, whole; the listener's line for the connection is
        // the log's to order.
        EXPECT_TRUE(core_support::waitForCount(server_.out(), kQuitEnd, ended)) << server_.out().text();
    }
    EXPECT_TRUE(core_support::waitForCount(server_.out(), kConnectedLine, ended)) << server_.out().text();
    EXPECT_EQ(countOf(server_.out().text(), kConnectedLine), ended);
    // The quit lines themselves are not echoed.
    EXPECT_EQ(server_.out().text().find("please"), std::string::npos);
    EXPECT_EQ(server_.err().text(), "");
}

TEST_F(ServerCore, QuitOfOneClientLeavesTheOtherServed)
{
    ts::Connection first = connect();
    ts::Connection second = connect();
    first.send("quit");
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(server_.out().waitFor(kQuitEnd));

    second.send("hello\n");
    EXPECT_EQ(second.receiveExactly(proto::kUnknownCommandReply.size()),
              std::string(proto::kUnknownCommandReply));
    ts::Connection third = connect();
    third.send("still here\n");
    EXPECT_EQ(third.receiveExactly(proto::kUnknownCommandReply.size()),
              std::string(proto::kUnknownCommandReply));
    second.send("again\n");
    EXPECT_EQ(second.receiveExactly(proto::kUnknownCommandReply.size()),
              std::string(proto::kUnknownCommandReply));
    EXPECT_TRUE(core_support::waitForCount(server_.out(), kConnectedLine, 3));
    EXPECT_TRUE(server_.process().running());
}

TEST_F(ServerCore, ServingProcessOfAClosedConnectionEndsWithoutZombie)
{
    const pid_t listener = server_.process().pid();
    for (int i = 0; i < 3; ++i) {
        ts::Connection connection = connect();
        connection.close();
    }
    // An orderly close right after connecting, before the greeting was read.
    ts::Connection::open().close();
    // A reset instead of an orderly end.
    ts::Connection reset = connect();
    reset.abort();

    const auto deadline = ts::Clock::now() + 5s;
    while (!ts::childrenOf(listener).empty() && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ts::childrenOf(listener).size(), 0U);
    EXPECT_EQ(ts::zombieChildren(listener).size(), 0U);
    EXPECT_TRUE(server_.process().running());
    connect(); // still accepting
}

TEST_F(ServerCore, SecondServerFailsToBind)
{
    ts::TempDir otherDir;
    ts::ProcessOptions options;
    options.workingDirectory = otherDir.path();
    options.stdinFromPipe = false;
    ts::Process second({ts::serverBinary()}, options);
    EXPECT_EQ(second.waitExit(), std::optional<int>(1));
    EXPECT_EQ(second.out.text(), "bind socket to server_addr");
    EXPECT_TRUE(second.err.waitForEnd());
    EXPECT_EQ(second.err.text(), "server: cannot listen on port 26386: Address already in use\n");
    connect(); // the first one is unharmed
}

TEST_F(ServerCore, SilenceAfterARejectedUploadGetsTheLastRst)
{
    ts::Connection connection = connect();
    // Command word and name in one read, as they often arrive.
    connection.send("snd_metadataa.jpg\0"s);
    EXPECT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::nameReceipt("a.jpg"));
    connection.send(ts::int32Field(1234));
    EXPECT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(1234));
    connection.send(ts::int32Field(11));
    EXPECT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(11));
    connection.send(proto::kTrigger);
    EXPECT_EQ(connection.receiveExactly(proto::kRst.size()), std::string(proto::kRst));

    // Silent from here on: the 10-second grace runs out.
    EXPECT_EQ(connection.receiveUntilClosed(15s), std::string(proto::kRst));
    EXPECT_TRUE(connection.closed());
    const std::string closed = "server: closed connection from 127.0.0.1\n";
    EXPECT_TRUE(server_.err().waitFor(closed));
    // The refusal says why and whom, on a line of its own; the fixed line of
    // the time-out is followed by whose connection it closed.
    EXPECT_EQ(server_.err().text(), "upload refused: checksum 11 does not match size 1234, from 127.0.0.1\n"
                                    "Sended Timeout to client: Resource temporarily unavailable\n" +
                                        closed);
    EXPECT_TRUE(ts::listDir(dir_.path()).empty());
}

TEST(ServerLog, RedirectedLogHasNoDuplicatesAndIsCurrent)
{
    ts::TempDir dir;
    ts::TempDir logDir;
    const std::string log = logDir.file("server.log");
    ts::ServerProcess server(dir.path(), log);
    constexpr int kConnections = 5;
    for (int i = 1; i <= kConnections; ++i) {
        SCOPED_TRACE(i);
        ts::Connection connection = ts::Connection::open();
        EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), std::string(proto::kGreeting));
        // The listener's line is in the file while the server still runs.
        EXPECT_TRUE(core_support::waitForCount(log, kConnectedLine, i));
        connection.send("quit");
        EXPECT_TRUE(connection.waitClosed());
        EXPECT_TRUE(core_support::waitForCount(log, "Ending connection.\n", i));
        EXPECT_TRUE(server.process().running());
    }
    const std::string text = ts::readFile(log);
    EXPECT_EQ(countOf(text, kWaitingLine), 1);
    EXPECT_EQ(countOf(text, kConnectedLine), kConnections);
    EXPECT_EQ(countOf(text, "Ending connection.\n"), kConnections);
    EXPECT_EQ(countOf(ts::clientEvents(text), kQuitEnd), kConnections);
}

TEST(ServerStart, SocketThatCannotBeCreated)
{
    ts::TempDir dir;
    const ts::ScopedPreload failingSocket(CORE_FAILING_SOCKET_LIB);
    ts::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.stdinFromPipe = false;
    ts::Process server({ts::serverBinary()}, options);
    EXPECT_EQ(server.waitExit(), std::optional<int>(1));
    EXPECT_EQ(server.out.text(), "open stream socket");
    EXPECT_TRUE(server.err.waitForEnd());
    EXPECT_EQ(server.err.text(), "server: cannot listen on port 26386: Too many open files\n");
}

// The command line is settled before anything is opened: help and version
// answer and end, anything the server does not know ends it with status 2
// and one line that names the fault and points at --help (a service
// manager logs it at every failed start), and none of them starts serving.
TEST(ServerStart, CommandLinesThatDoNotServe)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string stdoutBegins;
        std::string stderrHolds;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: server [OPTION]...\n", ""},
        {{"--version"}, 0, "imgxfer-server " IT_VERSION "\n", ""},
        {{"--max-connections=3", "--help"}, 0, "usage: server", ""},
        // The short forms, as the client takes them.
        {{"-h"}, 0, "usage: server [OPTION]...\n", ""},
        {{"-V"}, 0, "imgxfer-server " IT_VERSION "\n", ""},
        {{"--bogus"}, 2, "", "server: invalid option '--bogus' (try 'server --help')\n"},
        {{"-v"}, 2, "", "server: invalid option '-v' (try 'server --help')\n"},
        {{"uploads"}, 2, "", "unexpected argument 'uploads'"},
        {{"--idle-timeout=soon"}, 2, "", "'--idle-timeout' needs a whole number"},
        {{"--max-per-address"}, 2, "", "option '--max-per-address' needs a value"},
        {{"--proxy-protocol-from=192.0.2.1/40"}, 2, "", "192.0.2.1/40"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments.front());
        ts::TempDir dir;
        ts::ProcessOptions options;
        options.workingDirectory = dir.path();
        options.stdinFromPipe = false;
        std::vector<std::string> argv{ts::serverBinary()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ts::Process server(argv, options);
        EXPECT_EQ(server.waitExit(), std::optional<int>(c.status));
        EXPECT_TRUE(server.out.waitForEnd());
        EXPECT_TRUE(server.err.waitForEnd());
        EXPECT_EQ(server.out.text().rfind(c.stdoutBegins, 0), 0U) << server.out.text();
        if (c.stdoutBegins.empty()) {
            EXPECT_EQ(server.out.text(), "");
        }
        if (c.stderrHolds.empty()) {
            EXPECT_EQ(server.err.text(), "");
        } else {
            EXPECT_NE(server.err.text().find(c.stderrHolds), std::string::npos) << server.err.text();
            const std::string &err = server.err.text();
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_TRUE(err.ends_with(" (try 'server --help')\n")) << err;
            EXPECT_EQ(err.find("usage:"), std::string::npos) << err;
        }
        EXPECT_EQ(server.out.text().find("waiting for connections"), std::string::npos);
        EXPECT_TRUE(ts::listDir(dir.path()).empty());
    }
}

} // namespace
