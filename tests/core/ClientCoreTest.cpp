// The real client against a fake server on the service port (or the real
// server): command line, exit statuses, the bytes it forwards and what it
// shows of the replies.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
        {"no argument", {}, "client: no HOST given\n" + usage},
        {"only the end of the options", {"--"}, "client: no HOST given\n" + usage},
        {"an unknown option", {"-x"}, "client: invalid option -- 'x'\n" + usage},
        {"a lower-case version", {"-v"}, "client: invalid option -- 'v'\n" + usage},
        {"an unknown option after the host", {"localhost", "-x"}, "client: invalid option -- 'x'\n" + usage},
        {"a name for two files", {"--name=a", "localhost", "a.jpg", "b.jpg"},
         "client: --name takes exactly one FILE\n" + usage},
        {"a name without a file", {"--name=a", "localhost"}, "client: --name takes exactly one FILE\n" + usage},
        {"a name in the space form", {"--name", "holiday", "localhost", "a.jpg"},
         "client: --name takes its NAME joined by '=': --name=holiday\n" + usage},
        {"a lone dash", {"-"}, "client: invalid argument '-': standard input is neither a HOST nor a FILE\n" + usage},
        {"an abbreviated option", {"--vers"}, "client: unrecognized option '--vers'\n" + usage},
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

// A resolver of the test's own on 127.0.0.1 port 53 that answers every
// query "no such name" (NXDOMAIN), until it is dropped.
class NoSuchNameResolver {
public:
    NoSuchNameResolver()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const struct sockaddr *>(&at), sizeof at) < 0) {
            why = std::string("cannot take port 53: ") + std::strerror(errno);
            return;
        }
        answering_ = std::thread([this] { answer(); });
    }
    ~NoSuchNameResolver()
    {
        stop_ = true;
        if (answering_.joinable()) {
            answering_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    NoSuchNameResolver(const NoSuchNameResolver &) = delete;
    NoSuchNameResolver &operator=(const NoSuchNameResolver &) = delete;
    std::string why;

private:
    void answer()
    {
        while (!stop_) {
            struct pollfd watch{fd_, POLLIN, 0};
            if (::poll(&watch, 1, 50) <= 0) {
                continue;
            }
            char query[512];
            struct sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<struct sockaddr *>(&from),
                                         &fromLength);
            if (n < 12) {
                continue;
            }
            // The query itself, turned into an answer: response, recursion
            // available, "no such name", no records.
            query[2] = static_cast<char>(static_cast<unsigned char>(query[2]) | 0x80U);
            query[3] = static_cast<char>(0x83);
            (void)::sendto(fd_, query, static_cast<std::size_t>(n), 0, reinterpret_cast<struct sockaddr *>(&from),
                           fromLength);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread answering_;
};

// A name that does not exist is a wrong command line (status 2); a lookup
// that cannot be made now (no resolver answers) may pass later (status 1).
// The client runs with a resolver configuration of the test's own, laid
// over /etc/resolv.conf in a mount namespace of its own.
TEST(ClientCommandLine, ANameThatDoesNotExistIsTwoALookupThatMayPassIsOne)
{
    if (!ts::inPrivateNetwork()) {
        GTEST_SKIP() << "needs a network namespace of its own for its resolver";
    }
    const struct {
        const char *what;
        bool resolver;
        int status;
        std::string err;
    } cases[] = {
        {"no resolver answers", false, 1, "client: example.com: temporary failure in name resolution\n"},
        {"the resolver knows no such name", true, 2, "example.com unknown host.\n"},
    };
    ts::TempDir dir;
    ts::writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<NoSuchNameResolver> resolver;
        if (c.resolver) {
            resolver.emplace();
            if (!resolver->why.empty()) {
                GTEST_SKIP() << resolver->why;
            }
        }
        ts::Process client({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
                            "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" example.com", "sh",
                            dir.file("resolv.conf"), ts::clientBinary()});
        const std::optional<int> status = client.waitExit(20s);
        ASSERT_TRUE(status.has_value());
        if (client.err.text().find("example.com") == std::string::npos) {
            GTEST_SKIP() << "cannot lay a resolver configuration over the machine's: " << client.err.text();
        }
        EXPECT_EQ(*status, c.status);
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
    EXPECT_EQ(wrong.err.text(), "imgxfer-client: no HOST given\n"
                                "usage: imgxfer-client [OPTION]... HOST [FILE]...\n"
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

namespace {

// A server with no place for the client sends a line of its own and
// closes: whatever its text, the client ends at once with status 1 and
// says on standard error that the server was busy, also with input still
// to come.
TEST(ClientBusyServer, TextThatIsNotTheGreetingThenTheCloseEndsWithStatus1)
{
    const std::string busy = "client: localhost port 26386: the server is busy: it closed the connection without its "
                             "greeting; try again later\n";
    const struct {
        const char *what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"the busy line", "Server busy: too many connections, try again later.\n",
         "Server busy: too many connections, try again later.\n"},
        {"other text", "go away\n", "go away\n"},
        {"a piece of the greeting, then other text", "Welcome User!\nbusy\n", "Welcome User!\nbusy\n"},
    };
    for (const auto &c : cases) {
        for (const bool files : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (files ? ", files to upload" : ", at the console"));
            ts::TempDir dir;
            ts::writeFile(dir.file("a.jpg"), "abc");
            ts::Listener listener;
            ts::ProcessOptions options;
            options.workingDirectory = dir.path();
            std::vector<std::string> argv{ts::clientBinary(), "localhost"};
            if (files) {
                argv.push_back("a.jpg");
            }
            ts::Process client(argv, options);
            ts::Connection peer = listener.accept();
            peer.send(c.text);
            peer.close();
            // The console has lines still to come and its input stays open.
            client.writeStdin("hello\n");
            const std::optional<int> status = client.waitExit();
            ASSERT_TRUE(status.has_value()) << "the client waits on: " << client.out.text();
            EXPECT_EQ(*status, 1);
            EXPECT_EQ(client.err.text(), busy);
            EXPECT_EQ(client.out.text(), files ? "" : c.shown);
        }
    }
}

// A server that tries to command the user's terminal, or to disguise a
// name: every control byte, format character and line separator of its
// greeting and replies is shown as text, printable text of any script as it
// is, and no NUL reaches standard output.
TEST(ClientHostileServer, ControlBytesAreShownAsTextNeverPassedToTheTerminal)
{
    const std::string hostile =
        "\x1b]0;title\x07\x1b[2J\x1b]52;c;cm0gLXJmIH4=\x07 caf\xc3\xa9 \x9b" "1m photo\u202egpj.exe\u2028\r\n"s;
    const std::string shownHostile = "\\x1b]0;title\\x07\\x1b[2J\\x1b]52;c;cm0gLXJmIH4=\\x07 caf\xc3\xa9 \\x9b1m "
                                     "photo\\xe2\\x80\\xaegpj.exe\\xe2\\x80\\xa8\\x0d\n";
    FakeServerSession session(std::string(proto::kGreeting.substr(0, proto::kGreeting.size() - 1)) + hostile + "\0"s);
    ASSERT_TRUE(session.client.out.waitFor(kGreetingText + shownHostile)) << session.client.out.text();
    session.client.writeStdin("hello\n");
    EXPECT_EQ(session.peer.receiveExactly(6), "hello\n");
    session.peer.send(kUnknownReply + hostile + "\0"s);
    ASSERT_TRUE(session.client.out.waitFor(kGreetingText + shownHostile + kUnknownShown + shownHostile))
        << session.client.out.text();
    session.client.closeStdin();
    EXPECT_EQ(session.client.waitExit(), std::optional<int>(0));
    const std::string &out = session.client.out.text();
    EXPECT_EQ(out, kGreetingText + shownHostile + kUnknownShown + shownHostile);
    EXPECT_EQ(out.find('\0'), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find("\u202e"), std::string::npos);
}

} // namespace
