// The real client against a fake server on the service port (or the real
// server): command line, exit statuses, the bytes it forwards and what it
// shows of the replies.
#include <optional>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "CoreSupport.hpp"
#include "PrivateNetwork.hpp"
#include "Protocol.hpp"
#include "TestSupport.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;
using namespace std::string_literals;
using core_support::countOf;

namespace {

// What the client shows of the greeting: its text up to the NUL.
const std::string kGreetingText{proto::kGreeting.substr(0, proto::kGreeting.size() - 1)};
const std::string kUnknownReply{proto::kUnknownCommandReply};
// What the client shows of it: the NUL that ends the message left out.
const std::string kUnknownShown{kUnknownReply.substr(0, kUnknownReply.size() - 1)};
const std::string kClosingLine = "Client and Connection getting closed!\n";
const std::string kTimeoutLine = "Got Timeout: Client and Connection getting closed!\n";

// A fake server that has accepted the client and sent it a greeting.
struct FakeServerSession {
    explicit FakeServerSession(std::string_view greeting = proto::kGreeting)
    {
        peer = listener.accept();
        if (!greeting.empty()) {
            peer.send(greeting);
        }
    }

    ts::Listener listener;
    ts::Process client{{ts::clientBinary(), "localhost"}};
    ts::Connection peer;
};

struct CommandLineCase {
    const char *what;
    std::vector<std::string> arguments;
    std::string err;
};

TEST(ClientCommandLine, WrongArgumentsOrUnknownHostEndWithStatus2)
{
    const std::string usage = "usage: client [OPTION]... HOST [FILE]...\nTry 'client --help' for more information.\n";
    const CommandLineCase cases[] = {
        {"no argument", {}, usage},
        {"only the end of the options", {"--"}, usage},
        {"unknown host", {"no-such-host.invalid"}, "no-such-host.invalid unknown host.\n"},
        {"an unknown option", {"-x"}, usage},
        {"an unknown option after the host", {"localhost", "-x"}, usage},
        {"a name for two files", {"--name=a", "localhost", "a.jpg", "b.jpg"}, usage},
        {"a name without a file", {"--name=a", "localhost"}, usage},
        {"a lone dash", {"-"}, usage},
        {"an abbreviated option", {"--vers"}, usage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{ts::clientBinary()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ts::Process client(argv);
        EXPECT_EQ(client.waitExit(), std::optional<int>(2));
        EXPECT_EQ(client.err.text(), c.err);
        EXPECT_EQ(client.out.text(), "");
    }
}

TEST(ClientCommandLine, HelpAndVersionGoToStandardOutputWithStatus0)
{
    for (const std::vector<std::string> &asked : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--help", "localhost"}, {"localhost", "a.jpg", "-h"}, {"-x", "--help"}}) {
        SCOPED_TRACE(asked.front());
        std::vector<std::string> argv{ts::clientBinary()};
        argv.insert(argv.end(), asked.begin(), asked.end());
        ts::Process help(argv);
        EXPECT_EQ(help.waitExit(), std::optional<int>(0));
        EXPECT_EQ(help.out.text().rfind("usage: client [OPTION]... HOST [FILE]...\n", 0), 0U) << help.out.text();
        EXPECT_NE(help.out.text().find("image <file>"), std::string::npos);
        EXPECT_NE(help.out.text().find("--name=NAME"), std::string::npos);
        EXPECT_EQ(help.err.text(), "");
    }
    for (const char *asked : {"--version", "-V"}) {
        ts::Process version({ts::clientBinary(), asked});
        EXPECT_EQ(version.waitExit(), std::optional<int>(0));
        EXPECT_EQ(version.out.text(), "client " IT_VERSION "\n");
        EXPECT_EQ(version.err.text(), "");
    }
}

TEST(ClientCommandLine, TheUsageNamesTheProgramAsCalled)
{
    // As installed: a link of another name to the same program.
    ts::TempDir dir;
    const std::string installed = dir.file("imgxfer-client");
    ASSERT_EQ(::symlink(ts::clientBinary().c_str(), installed.c_str()), 0);
    ts::Process wrong({installed});
    EXPECT_EQ(wrong.waitExit(), std::optional<int>(2));
    EXPECT_EQ(wrong.err.text(), "usage: imgxfer-client [OPTION]... HOST [FILE]...\n"
                                "Try 'imgxfer-client --help' for more information.\n");
    ts::Process help({installed, "--help"});
    EXPECT_EQ(help.waitExit(), std::optional<int>(0));
    EXPECT_EQ(help.out.text().rfind("usage: imgxfer-client [OPTION]... HOST [FILE]...\n", 0), 0U) << help.out.text();
    ts::Process version({installed, "--version"});
    EXPECT_EQ(version.waitExit(), std::optional<int>(0));
    EXPECT_EQ(version.out.text(), "imgxfer-client " IT_VERSION "\n");
}

TEST(ClientCommandLine, RefusedConnectionEndsWithStatus1)
{
    // No server in this test's network: the port refuses.
    ts::Process client({ts::clientBinary(), "localhost"});
    EXPECT_EQ(client.waitExit(), std::optional<int>(1));
    // The system's line, then one that names the program and the target.
    EXPECT_EQ(client.err.text(), "connecting stream socket: Connection refused\n"
                                 "client: localhost port 26386: connection refused\n");
    EXPECT_EQ(client.out.text(), "");
}

TEST(ClientConsole, QuitInTheFirstWordSendsQuitAndEndsWithStatus1)
{
    const std::string lines[] = {"quit\n", "quitting\n", "  quit now\n", "quit"};
    for (const auto &line : lines) {
        SCOPED_TRACE(line);
        FakeServerSession session;
        ASSERT_TRUE(session.client.out.waitFor(kGreetingText));
        session.client.writeStdin(line);
        if (line.back() != '\n') {
            // A piped line without its newline is a line at the end of input.
            session.client.closeStdin();
        }
        EXPECT_EQ(session.peer.receiveUntilClosed(), std::string(proto::kQuit));
        EXPECT_TRUE(session.peer.closed());
        EXPECT_EQ(session.client.waitExit(), std::optional<int>(1));
        EXPECT_EQ(session.client.out.text(), kGreetingText + kClosingLine);
        EXPECT_EQ(session.client.err.text(), "");
    }
}

TEST(ClientConsole, EndOfInputClosesTheConnectionWithStatus0)
{
    FakeServerSession session;
    ASSERT_TRUE(session.client.out.waitFor(kGreetingText));
    session.client.closeStdin();
    EXPECT_EQ(session.peer.receiveUntilClosed(), "");
    EXPECT_TRUE(session.peer.closed());
    EXPECT_EQ(session.client.waitExit(), std::optional<int>(0));
    EXPECT_EQ(session.client.out.text(), kGreetingText);
    EXPECT_EQ(session.client.err.text(), "");
}

struct ForwardCase {
    std::string typed;
    std::string sent;
};

TEST(ClientConsole, ForwardsTheSplitLineAndShowsTheReplyWhole)
{
    const ForwardCase cases[] = {
        {"hello there.you\n", "hello\0there\0you\0"s},
        {"hello\n", "hello\n"},
        {"shutdown\n", "shutdown\n"},
        {"please quit\n", "please\0quit\n"s},
        {"  hi there\n", "  hi\0there\n"s},
        {"a.b c.d\n", "a.b\0c\0d\0"s},
        {"hello snd_metadata\n", "hello\0snd_metadata\n"s},
        {"x\n", "x\n"},
    };
    FakeServerSession session;
    std::string shown = kGreetingText;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        session.client.writeStdin(c.typed);
        EXPECT_EQ(session.peer.receiveExactly(c.sent.size()), c.sent);
        session.peer.send(kUnknownReply);
        // Its text, without the NUL that ends it.
        shown += kUnknownShown;
        EXPECT_TRUE(session.client.out.waitFor(shown));
    }
    session.client.closeStdin();
    EXPECT_EQ(session.peer.receiveUntilClosed(), ""); // nothing was sent twice
    EXPECT_EQ(session.client.waitExit(), std::optional<int>(0));
    EXPECT_EQ(session.client.out.text(), shown);
}

TEST(ClientConsole, RstInTheReplyEndsTheClientWithStatus1)
{
    const std::string replies[] = {"RST"s, "Server: RST\n\0"s, "xxRSTxx"s};
    for (const auto &reply : replies) {
        SCOPED_TRACE(testing::PrintToString(reply));
        FakeServerSession session;
        session.client.writeStdin("hello\n");
        EXPECT_EQ(session.peer.receiveExactly(6), "hello\n");
        session.peer.send(reply);
        EXPECT_EQ(session.client.waitExit(), std::optional<int>(1));
        EXPECT_EQ(session.client.out.text(), kGreetingText + kTimeoutLine);
        EXPECT_TRUE(session.peer.waitClosed());
    }
}

TEST(ClientConsole, RstAfterTheNulIsNoVerdict)
{
    FakeServerSession session;
    session.client.writeStdin("hello\n");
    EXPECT_EQ(session.peer.receiveExactly(6), "hello\n");
    const std::string reply = "ok\0RST"s;
    session.peer.send(reply);
    // Shown without the NUL, which ends a message.
    EXPECT_TRUE(session.client.out.waitFor(kGreetingText + "okRST")) << session.client.out.text();
    EXPECT_TRUE(session.client.running());
    session.client.closeStdin();
    EXPECT_EQ(session.client.waitExit(), std::optional<int>(0));
}

TEST(ClientConsole, ClosedConnectionIsReportedAtTheNextReadWithStatus1)
{
    // With and without a greeting before the close.
    const std::string_view greetings[] = {proto::kGreeting, ""};
    for (const auto greeting : greetings) {
        SCOPED_TRACE(greeting.empty() ? "no greeting" : "greeting");
        FakeServerSession session(greeting);
        const std::string shown = greeting.empty() ? "" : kGreetingText;
        if (!greeting.empty()) {
            ASSERT_TRUE(session.client.out.waitFor(shown));
        }
        session.peer.close();
        session.client.writeStdin("hello\n");
        // Reported where the client reads the connection next: the greeting,
        // or the reply to the line. The input is not read again.
        EXPECT_EQ(session.client.waitExit(), std::optional<int>(1));
        EXPECT_EQ(session.client.out.text(), shown);
        EXPECT_EQ(session.client.err.text(), greeting.empty()
                                                 ? "client: localhost port 26386: the server closed the connection while waiting for the greeting\n"
                                                 : "client: localhost port 26386: the server closed the connection while waiting for the reply to a line\n");
    }
}

TEST(ClientConsole, GreetingIsShownUpToItsFirstNul)
{
    FakeServerSession session("Welcome\nto test\0hidden text\n"s);
    ASSERT_TRUE(session.client.out.waitFor("Welcome\n"));
    session.client.closeStdin();
    EXPECT_EQ(session.client.waitExit(), std::optional<int>(0));
    EXPECT_EQ(session.client.out.text(), "Welcome\nto test");
}

TEST(ClientConsole, LineWithSndMetadataInTheFirstWordIsNotSent)
{
    const std::string lines[] = {
        "snd_metadata\n",
        "snd_metadatacat.jpg\n",
        "xsnd_metadatay z\n",
        "  snd_metadata more words\n",
    };
    FakeServerSession session;
    int refused = 0;
    for (const auto &line : lines) {
        SCOPED_TRACE(line);
        session.client.writeStdin(line);
        ++refused;
        EXPECT_TRUE(core_support::waitForCount(session.client.out, "Not sent: ", refused));
        EXPECT_EQ(countOf(session.client.out.text(), "Not sent: "), refused);
        // The next line is the first thing the server receives.
        session.client.writeStdin("hello\n");
        EXPECT_EQ(session.peer.receiveExactly(6), "hello\n");
        session.peer.send(kUnknownReply);
        EXPECT_TRUE(core_support::waitForCount(session.client.out, kUnknownShown, refused));
    }
    EXPECT_TRUE(session.client.running());
    session.client.closeStdin();
    EXPECT_EQ(session.peer.receiveUntilClosed(), "");
    EXPECT_EQ(session.client.waitExit(), std::optional<int>(0));
}

TEST(ClientWithServer, TypedLinesReachTheServerSplitAndNeitherEnds)
{
    // What the server's log shows of each line as it arrived.
    const struct {
        std::string typed;
        std::string logged;
    } cases[] = {
        {"hello there.you\n", "hello\\0there\\0you\\0"},
        {"please quit\n", "please\\0quit"},
        {"shutdown\n", "shutdown"},
    };
    const std::string kQuitLines = "Server get quit sgnl. Closing Connection to client\nEnding connection.\n";
    ts::TempDir dir;
    ts::ServerProcess server(dir.path());
    ts::Process client({ts::clientBinary(), "localhost"});
    std::string shown = kGreetingText;
    ASSERT_TRUE(client.out.waitFor(shown));
    std::string echoed;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        client.writeStdin(c.typed);
        shown += kUnknownShown;
        EXPECT_TRUE(client.out.waitFor(shown));
        echoed += "unknown command: " + c.logged + "\n";
        EXPECT_TRUE(server.out().waitFor(echoed));
    }
    EXPECT_TRUE(client.running());
    EXPECT_TRUE(server.process().running());
    EXPECT_EQ(countOf(server.out().text(), kQuitLines), 0);

    client.writeStdin("quit\n");
    EXPECT_EQ(client.waitExit(), std::optional<int>(1));
    EXPECT_EQ(client.out.text(), shown + kClosingLine);
    EXPECT_TRUE(server.out().waitFor(kQuitLines));
    EXPECT_TRUE(server.process().running());
}

} // namespace


// A connection the server side forgot without the client hearing of it (as
// when a full listen queue drops the last step of the handshake) must not
// leave the client waiting for its greeting for ever.
TEST(ClientConnection, ForgottenConnectionEndsInsteadOfHanging)
{
    if (!ts::inPrivateNetwork()) {
        GTEST_SKIP() << "needs a network namespace of its own to take loopback down";
    }
    std::optional<FakeServerSession> session;
    session.emplace(""); // accepted, never greeted
    ts::Process &client = session->client;
    // The server side drops its end while no reset can reach the client.
    ASSERT_TRUE(private_network::setLoopbackUp(false));
    session->peer.abort();
    ASSERT_TRUE(private_network::setLoopbackUp(true));

    const std::optional<int> status = client.waitExit(60s);
    ASSERT_TRUE(status.has_value()) << "the client still waits for a greeting";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(client.err.text(), "client: localhost port 26386: the server closed the connection (reset) while waiting for the greeting\n");
}
