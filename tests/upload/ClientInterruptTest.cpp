// Ctrl-C as a person meets it: the real client in a real terminal (tmux),
// against the real server. At the console a Ctrl-C drops the line being
// typed, and only a second one on an empty line ends the client (by
// SIGINT, as before); at "Enter name: " it cancels the upload before
// anything is sent; during an upload it cancels the upload, and the server,
// which never gets all the bytes, stores nothing. From a pipe SIGINT keeps
// its default.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TerminalSupport.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using namespace terminal_testing;

constexpr std::string_view kGreetingShown = "close client and server";
constexpr std::string_view kEndHint = "(Ctrl-C again, or Ctrl-D, ends the client)";
constexpr std::string_view kNameCancelled = "Upload cancelled: nothing was sent.";

// The client in the terminal, connected to the real server on this host,
// in `clientDir`. How it ends is read from the terminal.
class ClientAtATerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string tmux = tmuxProgram();
        if (tmux.empty()) {
            GTEST_SKIP() << "tmux is not installed";
        }
        server_.emplace(serverDir_.path());
        terminal_.emplace(tmux, work_.file("tmux.sock"));
    }

    void startClient(const std::vector<std::string> &client)
    {
        std::string output;
        ASSERT_TRUE(terminal_->start(runRecordingStatus(clientDir_.path(), client, status_), 120, {"LANG=C.UTF-8"},
                                     output))
            << output;
        ASSERT_TRUE(terminal_->waitScreen(kGreetingShown)) << terminal_->screen();
    }

    // The client's exit status once it has ended; 130 for an end by SIGINT.
    std::optional<std::string> clientEnded(std::chrono::milliseconds wait = 20s)
    {
        return waitForStatus(status_, wait);
    }

    void keys(const std::vector<std::string> &keys) { ASSERT_TRUE(terminal_->keys(keys)); }

    // Waits for the server to log `line` for the `count`th time.
    bool serverLogged(std::string_view line, std::size_t count = 1)
    {
        return waitForOccurrences(server_->out(), line, count, 20s);
    }

    ts::TempDir serverDir_;
    ts::TempDir clientDir_;
    ts::TempDir work_;
    std::string status_ = work_.file("status");
    std::optional<ts::ServerProcess> server_;
    std::optional<Terminal> terminal_;
};

const std::optional<std::string> kEndedBySigint = "130";
constexpr std::string_view kUnknownReply = "Server: Unknown command!";

TEST_F(ClientAtATerminal, CtrlCDropsTheLineAndOnlyASecondOnAnEmptyLineEnds)
{
    startClient({ts::clientBinary(), "localhost"});
    // The typed text must be the editor's before the key comes: the terminal
    // drops input not yet read when it sends SIGINT.
    keys({"hel"});
    ASSERT_TRUE(terminal_->waitScreen("hel")) << terminal_->screen();
    keys({"C-c"});
    ASSERT_TRUE(terminal_->waitScreen("hel^C")) << terminal_->screen();
    keys({"lo", "Enter"});
    ASSERT_TRUE(serverLogged("unknown command: lo\n")) << server_->out().text();
    EXPECT_EQ(server_->out().text().find("unknown command: hel"), std::string::npos) << "the dropped text was sent";
    // Back at the prompt only once the reply is shown: a Ctrl-C before it
    // would cancel the wait for the reply instead.
    ASSERT_TRUE(terminal_->waitScreen(kUnknownReply)) << terminal_->screen();

    // A Ctrl-C on an empty line only says how to end; a line typed then
    // starts the count again.
    keys({"C-c"});
    ASSERT_TRUE(terminal_->waitScreen(kEndHint)) << terminal_->screen();
    keys({"again", "Enter"});
    ASSERT_TRUE(serverLogged("unknown command: again\n")) << server_->out().text();
    ASSERT_TRUE(terminal_->waitScreen(kUnknownReply, 20s, 2)) << terminal_->screen();
    keys({"C-c"});
    ASSERT_TRUE(terminal_->waitScreen(kEndHint, 20s, 2)) << terminal_->screen();
    keys({"C-c"});
    EXPECT_EQ(clientEnded(), kEndedBySigint) << terminal_->screen();
}

TEST_F(ClientAtATerminal, CtrlCAtTheNamePromptCancelsTheUploadAndAnswersStayOutOfTheHistory)
{
    const std::string image = ts::randomBytes(3000, 41);
    ts::writeFile(clientDir_.file("cat.jpg"), image);
    startClient({ts::clientBinary(), "localhost"});
    keys({"image cat.jpg", "Enter"});
    ASSERT_TRUE(terminal_->waitScreen("Enter name:")) << terminal_->screen();
    keys({"holi"});
    ASSERT_TRUE(terminal_->waitScreen("Enter name: holi")) << terminal_->screen();
    keys({"C-c"});
    ASSERT_TRUE(terminal_->waitScreen(kNameCancelled)) << terminal_->screen();

    // Back at the console; letters outside ASCII are typed as they are.
    keys({"image cat.jpg", "Enter"});
    ASSERT_TRUE(terminal_->waitScreen("Enter name:", 20s, 2)) << terminal_->screen();
    keys({"\u00e9t\u00e9", "Enter"});
    ASSERT_TRUE(serverLogged(kStoredNotice)) << server_->out().text();
    EXPECT_TRUE(ts::readFile(serverDir_.file("\u00e9t\u00e9.jpg")) == image);
    // The last line of the history is the image line, not the answer: the
    // same upload again, and this time its name prompt gets the Ctrl-C.
    keys({"Up", "Enter"});
    ASSERT_TRUE(terminal_->waitScreen("Enter name:", 20s, 3)) << terminal_->screen();
    keys({"C-c"});
    ASSERT_TRUE(terminal_->waitScreen(kNameCancelled, 20s, 2)) << terminal_->screen();
    keys({"C-d"});
    // An upload of the session was not stored.
    EXPECT_EQ(clientEnded(), std::optional<std::string>("1")) << terminal_->screen();

    // Only the one upload reached the server, and no answer as a line.
    EXPECT_EQ(occurrences(server_->out().text(), "Getting metadata for image transmittion"), 1U)
        << server_->out().text();
    EXPECT_EQ(server_->out().text().find("unknown command"), std::string::npos) << server_->out().text();
    EXPECT_EQ(ts::listDir(serverDir_.path()), std::vector<std::string>{"\u00e9t\u00e9.jpg"});
}

// An upload over a slow link, cancelled while its data is on the way: the
// client resets the connection, so that what has not left its host never
// arrives, and the server, short of bytes, stores nothing. With a send
// buffer that takes the whole file at once, the client has written every
// byte and waits for the final verdict while most of them still wait in
// its host: a plain close would let them go on to the server.
struct CancelCase {
    const char *label;
    const char *sendBuffer; // the client host's tcp_wmem; empty: its default
    const char *doing;      // what the client's line says it was doing
};

void PrintTo(const CancelCase &c, std::ostream *os) { *os << c.label; }

class ClientUploadCancelled : public ClientAtATerminal, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(ClientUploadCancelled, ByCtrlCAndTheServerStoresNothing)
{
    const SlowHost host;
    if (!host.why.empty()) {
        GTEST_SKIP() << host.why;
    }
    const std::string sendBuffer = GetParam().sendBuffer;
    if (!sendBuffer.empty()) {
        std::string output;
        ASSERT_TRUE(ts::runToEnd(host.onHost({"/bin/sh", "-c", "echo '" + sendBuffer + "' >/proc/sys/net/ipv4/tcp_wmem"}),
                                 &output))
            << output;
    }
    // At 2 Mbit/s about five seconds.
    constexpr std::size_t kSize = 1200 * 1000;
    ts::writeFile(clientDir_.file("big.jpg"), ts::randomBytes(kSize, 43));
    startClient(host.onHost({ts::clientBinary(), SlowHost::kServerAddress}));
    keys({"image big.jpg", "Enter"});
    ASSERT_TRUE(terminal_->waitScreen("Enter name:")) << terminal_->screen();
    keys({"big", "Enter"});
    // The meter shows what the server has acknowledged: below half of it,
    // most of the data has not left the client's host.
    const std::regex meter(R"(big\.jpg +[0-9.]+ (B|KiB|MiB) of 1\.1 MiB \( *([0-9]+)%\))");
    const auto deadline = ts::Clock::now() + 60s;
    std::smatch found;
    std::string screen;
    while (!std::regex_search(screen = terminal_->screen(), found, meter)) {
        ASSERT_LT(ts::Clock::now(), deadline) << "no meter: " << screen;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_LT(std::stoi(found[2].str()), 50) << "the link is not slow enough for the test: " << screen;
    keys({"C-c"});
    EXPECT_EQ(clientEnded(), kEndedBySigint) << terminal_->screen();
    const std::regex cancelled(std::string(R"(client: 10\.15\.0\.1 port 26386: upload cancelled by Ctrl-C while )") +
                               GetParam().doing + ": nothing is stored\n");
    EXPECT_TRUE(std::regex_search(terminal_->screen(), cancelled)) << terminal_->screen();

    // The server's line about the upload that ended without a file comes
    // once its temporary is gone.
    ASSERT_TRUE(serverLogged("not stored big.jpg, 1200000 bytes, from 10.15.0.2\n")) << server_->out().text();
    EXPECT_EQ(ts::listDir(serverDir_.path()), std::vector<std::string>{});
    EXPECT_EQ(server_->out().text().find(kStoredNotice), std::string::npos) << server_->out().text();
}

INSTANTIATE_TEST_SUITE_P(
    SlowLink, ClientUploadCancelled,
    ::testing::Values(CancelCase{"WhileSending", "", "(sending the image data|waiting for the final verdict)"},
                      CancelCase{"WithEveryByteWritten", "4096 4194304 4194304", "waiting for the final verdict"}),
    [](const ::testing::TestParamInfo<CancelCase> &info) { return std::string(info.param.label); });

// From a pipe nothing is caught: SIGINT ends the client at once, as a
// script's Ctrl-C or `kill -INT` expects.
TEST(ClientFromAPipe, SigintKeepsItsDefault)
{
    ts::TempDir serverDir;
    ts::ServerProcess server(serverDir.path());
    ts::Process client({ts::clientBinary(), "localhost"});
    ASSERT_TRUE(client.out.waitFor(kGreetingShown)) << client.err.text();
    client.writeStdin("hel");
    client.kill(SIGINT);
    EXPECT_EQ(client.waitExit(), std::optional<int>(-SIGINT));
    EXPECT_EQ(client.err.text(), "");
}

} // namespace
