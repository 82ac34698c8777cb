// The progress meter as a person meets it: the real client in a real
// terminal (tmux), uploading to the real server over a slow link (a host of
// the test's own, a network namespace joined by a veth pair whose client end
// is held to a low rate by tc's token bucket), in terminals of several
// widths. On a pipe the same upload shows no meter at all. The console's
// line editing is met in the same terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "TerminalSupport.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using namespace terminal_testing;

constexpr const char *kServerAddress = SlowHost::kServerAddress;
// At 2 Mbit/s the image takes about five seconds: long past the meter's
// first second, short enough for the suite.
constexpr std::size_t kImageSize = 1200 * 1000;
constexpr auto kUploadWait = 120s;
constexpr std::string_view kSuccessShown = "Image transmittion ended up successfully!\n";
// "\r" and "erase to the end of the line": how the meter redraws itself.
constexpr std::string_view kErase = "\r\033[K";

class ClientProgress : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!host_.why.empty()) {
            GTEST_SKIP() << host_.why;
        }
        image_ = ts::randomBytes(kImageSize, 99);
        ts::writeFile(clientDir_.file("big.jpg"), image_);
        server_.emplace(serverDir_.path());
    }

    // The server stored the whole image as big.jpg.
    void expectStored()
    {
        ASSERT_TRUE(waitForOccurrences(server_->out(), kStoredNotice, 1, 10s));
        EXPECT_TRUE(ts::readFile(serverDir_.file("big.jpg")) == image_);
    }

    SlowHost host_;
    ts::TempDir serverDir_;
    ts::TempDir clientDir_;
    ts::TempDir work_;
    std::string image_;
    std::optional<ts::ServerProcess> server_;
};

// The meter's line: the file, then numbers of fixed widths.
constexpr std::string_view kMeterLine = "big.jpg   1.1 MiB of 1.1 MiB (100%), 240.0 KiB/s,     0:00 left";

struct WidthCase {
    const char *label;
    std::size_t columns;
};

void PrintTo(const WidthCase &c, std::ostream *os) { *os << c.label; }

class ClientProgressWidth : public ClientProgress, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(ClientProgressWidth, AMeterOnTheTerminalClearedBeforeTheResult)
{
    const std::size_t columns = GetParam().columns;
    const std::string tmux = ts::findProgram({"/usr/bin/tmux", "/bin/tmux"});
    if (tmux.empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    Terminal terminal(tmux, work_.file("tmux.sock"));
    const std::string out = work_.file("stdout");
    const std::string status = work_.file("status");
    const std::string raw = work_.file("raw");
    // Standard output goes through a pipe to the terminal and a file, so the
    // file shows what the client wrote there; standard error is the
    // terminal itself.
    const std::string client = shellLine(host_.onHost({ts::clientBinary(), kServerAddress}));
    const std::string session = "cd " + shellQuoted(clientDir_.path()) + " && { " + client + "; echo $? >" +
                                shellQuoted(status) + "; } | tee " + shellQuoted(out) + "; sleep 300";
    std::string output;
    ASSERT_TRUE(terminal.command({"new-session", "-d", "-s", "meter", "-x", std::to_string(columns), "-y", "40", session}, output))
        << output;
    // Every byte the terminal receives, in order.
    ASSERT_TRUE(terminal.command({"pipe-pane", "-t", "meter", "cat >" + shellQuoted(raw)}, output)) << output;
    const auto waitScreen = [&](std::string_view text, std::chrono::milliseconds wait) {
        const auto deadline = ts::Clock::now() + wait;
        while (terminal.screen().find(text) == std::string::npos) {
            if (ts::Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return true;
    };
    ASSERT_TRUE(waitScreen("close client and server", 20s)) << terminal.screen();
    ASSERT_TRUE(terminal.command({"send-keys", "-t", "meter", "image big.jpg", "Enter"}, output)) << output;
    // The screen as captured has no spaces at the ends of its lines.
    ASSERT_TRUE(waitScreen("Enter name:", 20s)) << terminal.screen();
    ASSERT_TRUE(terminal.command({"send-keys", "-t", "meter", "big", "Enter"}, output)) << output;

    const auto started = ts::Clock::now();
    // What is left of the meter's line at the narrowest width still shows
    // its percentage.
    const std::regex meter(R"(big\.jpg +([0-9.]+ (B|KiB|MiB)) of 1\.1 MiB \( *([0-9]+)%\))");
    const std::regex meterTail(R"(B/s, +[0-9:-]+ l|left)");
    std::vector<int> percents;
    for (;;) {
        const std::string screen = terminal.screen();
        if (screen.find(kSuccessShown) != std::string::npos) {
            break;
        }
        ASSERT_LT(ts::Clock::now() - started, kUploadWait) << "the upload did not end: " << screen;
        std::smatch found;
        if (std::regex_search(screen, found, meter)) {
            percents.push_back(std::stoi(found[3].str()));
        }
        // The meter never reaches the last column (the cursor would wait
        // there to wrap) and never goes on to the next row.
        std::size_t start = 0;
        bool afterMeter = false;
        while (start < screen.size()) {
            const std::size_t end = std::min(screen.find('\n', start), screen.size());
            const std::string row = screen.substr(start, end - start);
            const bool isMeter = row.rfind("big.jpg ", 0) == 0 && row.find(" of 1.1 MiB") != std::string::npos;
            if (isMeter) {
                EXPECT_LT(row.size(), columns) << "the meter fills the last column: " << screen;
            } else if (afterMeter) {
                EXPECT_FALSE(std::regex_search(row, meterTail)) << "the meter wrapped: " << screen;
            }
            afterMeter = isMeter;
            start = end + 1;
        }
        if (HasFailure()) {
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
    const std::chrono::duration<double> ran = ts::Clock::now() - started;
    // Ctrl-D at the start of a line ends the console input.
    ASSERT_TRUE(terminal.command({"send-keys", "-t", "meter", "C-d"}, output)) << output;
    const auto ending = ts::Clock::now();
    while (ts::readFile(status).empty() && ts::Clock::now() - ending < 10s) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ts::readFile(status), "0\n");
    expectStored();

    // The meter was on the screen and moved on.
    ASSERT_GE(percents.size(), 2U) << "no meter seen; the screen: " << terminal.screen();
    EXPECT_LT(percents.front(), percents.back());
    // Gone again, but for one line that sums the upload up, as wide as the
    // terminal allows; the result stands on a line of its own after it.
    ASSERT_TRUE(waitScreen("Image transmittion ended up successfully!", 5s));
    const std::string screen = terminal.screen();
    EXPECT_FALSE(std::regex_search(screen, meter)) << screen;
    const std::regex summary(R"(transmittion!\n(big\.jpg 1\.1 MiB [0-9.]+ (B|KiB|MiB)/s 0:[0-9]{2})\nImage transmittion ended up successfully!\n)");
    std::smatch summed;
    ASSERT_TRUE(std::regex_search(screen, summed, summary)) << screen;
    EXPECT_LT(summed[1].str().size(), columns);

    // Nothing of it on standard output.
    const std::string written = ts::readFile(out);
    EXPECT_NE(written.find(kSuccessShown), std::string::npos) << written;
    EXPECT_EQ(written.find('\r'), std::string::npos);
    EXPECT_EQ(written.find('\033'), std::string::npos);
    EXPECT_EQ(written.find(" left"), std::string::npos);

    // At most ten drawings a second, and the last erased before the result
    // reached the terminal. The terminal's bytes end up in the file once the
    // terminal has them.
    // The terminal turns each newline into "\r\n".
    const std::string_view resultText = kSuccessShown.substr(0, kSuccessShown.size() - 1);
    std::string bytes;
    const auto deadline = ts::Clock::now() + 5s;
    while ((bytes = ts::readFile(raw)).find(resultText) == std::string::npos && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    const std::size_t result = bytes.find(resultText);
    ASSERT_NE(result, std::string::npos) << "the terminal's bytes were not recorded";
    const std::size_t draws = occurrences(bytes, kErase);
    EXPECT_GE(draws, 2U);
    EXPECT_LE(static_cast<double>(draws), 10.0 * ran.count() + 2.0) << draws << " erasures in " << ran.count() << " s";
    const std::size_t lastErase = bytes.rfind(kErase, result);
    ASSERT_NE(lastErase, std::string::npos);
    EXPECT_EQ(bytes.find(" left", lastErase), std::string::npos) << "a meter drawn after the last erasure";
}

// The meter's line exactly as wide as the terminal, one column less and
// one more: it must be cut whenever it would reach the last column.
INSTANTIATE_TEST_SUITE_P(
    Widths, ClientProgressWidth,
    ::testing::Values(WidthCase{"Wide", 120}, WidthCase{"OneNarrowerThanTheMeter", kMeterLine.size() - 1},
                      WidthCase{"AsWideAsTheMeter", kMeterLine.size()},
                      WidthCase{"OneWiderThanTheMeter", kMeterLine.size() + 1}),
    [](const ::testing::TestParamInfo<WidthCase> &info) { return std::string(info.param.label); });

TEST_F(ClientProgress, NoMeterWhenStandardErrorIsAPipe)
{
    ts::ProcessOptions options;
    options.workingDirectory = clientDir_.path();
    ts::Process client(host_.onHost({ts::clientBinary(), kServerAddress}), options);
    ASSERT_TRUE(client.out.waitFor("close client and server", 20s)) << client.err.text();
    client.writeStdin("image big.jpg\n");
    ASSERT_TRUE(client.out.waitFor("Enter name: ", 20s));
    const auto started = ts::Clock::now();
    client.writeStdin("big\n");
    ASSERT_TRUE(client.out.waitFor(kSuccessShown, kUploadWait)) << client.out.text() << client.err.text();
    // Long enough that a terminal would have shown the meter.
    EXPECT_GT(ts::Clock::now() - started, 1500ms) << "the link is not slow: the check proves nothing";
    client.closeStdin();
    EXPECT_EQ(client.waitExit(), std::optional<int>(0));
    EXPECT_EQ(client.err.text(), "");
    EXPECT_EQ(client.out.text().find('\r'), std::string::npos);
    expectStored();
}

// An upload that is slow but moving: 1 MiB at 200 kbit/s takes about 42 s,
// and a send buffer that holds the whole file lets the client's writes end
// within a moment, so for most of that time the client only waits for its
// verdict while the acknowledgements come in. Acknowledged data is progress:
// the 30 s bound on the wait must not cut it.
class SlowButMovingUpload : public ::testing::Test {
protected:
    static constexpr std::size_t kSize = 1024 * 1024;
    // Minimum, default and maximum: the default already takes the file.
    static constexpr const char *kSendBuffer = "4096 4194304 4194304";

    void SetUp() override
    {
        if (!host_.why.empty()) {
            GTEST_SKIP() << host_.why;
        }
        std::string output;
        ASSERT_TRUE(ts::runToEnd(host_.onHost({"/bin/sh", "-c",
                                               std::string("echo '") + kSendBuffer +
                                                   "' >/proc/sys/net/ipv4/tcp_wmem && cat /proc/sys/net/ipv4/tcp_wmem"}),
                                 &output))
            << output;
        // The kernel separates the three numbers with tabs.
        ASSERT_EQ(output, "4096\t4194304\t4194304\n") << "the client's host keeps its own send buffer sizes";
        image_ = ts::randomBytes(kSize, 77);
        ts::writeFile(clientDir_.file("big.jpg"), image_);
        server_.emplace(serverDir_.path());
    }

    SlowHost host_{"200kbit"};
    ts::TempDir serverDir_;
    ts::TempDir clientDir_;
    std::string image_;
    std::optional<ts::ServerProcess> server_;
};

TEST_F(SlowButMovingUpload, CompletesWithAckAndStatusZero)
{
    ts::ProcessOptions options;
    options.workingDirectory = clientDir_.path();
    ts::Process client(host_.onHost({ts::clientBinary(), kServerAddress}), options);
    ASSERT_TRUE(client.out.waitFor("close client and server", 20s)) << client.err.text();
    client.writeStdin("image big.jpg\n");
    ASSERT_TRUE(client.out.waitFor("Enter name: ", 20s));
    client.writeStdin("big\n");
    // The link's rate alone sets how long this takes; the wait only keeps a
    // hang from stalling the suite.
    ASSERT_TRUE(client.out.waitFor(kSuccessShown, 100s)) << client.out.text() << client.err.text();
    client.closeStdin();
    EXPECT_EQ(client.waitExit(), std::optional<int>(0));
    EXPECT_EQ(client.err.text(), "");
    ASSERT_TRUE(waitForOccurrences(server_->out(), kStoredNotice, 1, 10s));
    EXPECT_TRUE(ts::readFile(serverDir_.file("big.jpg")) == image_) << "stored bytes differ";
}

} // namespace

namespace {

// At a terminal the console is read with line editing: the Up arrow brings
// back the session's last line instead of sending its escape sequence, and
// Tab after "image " completes the file's name instead of inserting a tab.
TEST(ClientLineEditing, HistoryAndFileNameCompletionAtATerminal)
{
    const std::string tmux = ts::findProgram({"/usr/bin/tmux", "/bin/tmux"});
    if (tmux.empty()) {
        GTEST_SKIP() << "tmux is not installed";
    }
    ts::TempDir serverDir;
    ts::TempDir clientDir;
    ts::TempDir work;
    const std::string image = ts::randomBytes(2000, 5);
    ts::writeFile(clientDir.file("holiday-photo.jpg"), image);
    ts::ServerProcess server(serverDir.path());
    Terminal terminal(tmux, work.file("tmux.sock"));
    const std::string status = work.file("status");
    const std::string session = "cd " + shellQuoted(clientDir.path()) + " && " +
                                shellLine({ts::clientBinary(), "localhost"}) + "; echo $? >" + shellQuoted(status) +
                                "; sleep 300";
    std::string output;
    ASSERT_TRUE(terminal.command({"new-session", "-d", "-s", "meter", "-x", "120", "-y", "40", session}, output))
        << output;
    const auto waitScreen = [&](std::string_view text) {
        const auto deadline = ts::Clock::now() + 20s;
        while (terminal.screen().find(text) == std::string::npos) {
            if (ts::Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return true;
    };
    ASSERT_TRUE(waitScreen("close client and server")) << terminal.screen();
    ASSERT_TRUE(terminal.command({"send-keys", "-t", "meter", "hello", "Enter"}, output)) << output;
    ASSERT_TRUE(waitForOccurrences(server.out(), "unknown command: hello\n", 1, 20s)) << server.out().text();
    // The Up arrow, then Enter: the same line once more.
    ASSERT_TRUE(terminal.command({"send-keys", "-t", "meter", "Up", "Enter"}, output)) << output;
    ASSERT_TRUE(waitForOccurrences(server.out(), "unknown command: hello\n", 2, 20s)) << server.out().text();
    // Tab completes the file's name after "image ".
    ASSERT_TRUE(terminal.command({"send-keys", "-t", "meter", "image holi", "Tab"}, output)) << output;
    ASSERT_TRUE(waitScreen("image holiday-photo.jpg")) << terminal.screen();
    ASSERT_TRUE(terminal.command({"send-keys", "-t", "meter", "Enter"}, output)) << output;
    ASSERT_TRUE(waitScreen("Enter name:")) << terminal.screen();
    ASSERT_TRUE(terminal.command({"send-keys", "-t", "meter", "trip", "Enter"}, output)) << output;
    ASSERT_TRUE(waitScreen("Image transmittion ended up successfully!")) << terminal.screen();
    ASSERT_TRUE(terminal.command({"send-keys", "-t", "meter", "C-d"}, output)) << output;
    const auto ending = ts::Clock::now();
    while (ts::readFile(status).empty() && ts::Clock::now() - ending < 10s) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(ts::readFile(status), "0\n");
    EXPECT_TRUE(ts::readFile(serverDir.file("trip.jpg")) == image);
    // Nothing of the keys' escape sequences reached the server.
    EXPECT_EQ(server.out().text().find("\\x1b"), std::string::npos) << server.out().text();
    EXPECT_EQ(server.out().text().find("\\t"), std::string::npos) << server.out().text();
}

} // namespace
