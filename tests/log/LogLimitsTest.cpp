// What no client can do to the server's log: fill it faster than its source
// block's share (1 MiB a minute) however it floods, hide what it did (the
// rest is counted and told), keep another client out of it, or stall the
// server by a log that nobody reads. And, asked for, every line of every
// process carries its time.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "ListenerSupport.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

namespace ts = testing_support;
namespace lt = listener_testing;
namespace ut = upload_testing;
using namespace std::chrono_literals;

constexpr std::size_t kBudget = 1024 * 1024;
constexpr std::string_view kBusyLine = "Server busy: too many connections, try again later.\n";

ts::Connection greetedFrom(const std::string &source)
{
    ts::Connection connection = lt::connectTo("127.0.0.1", source);
    EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), std::string(proto::kGreeting));
    return connection;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

bool startsWith(std::string_view line, std::string_view start) { return line.substr(0, start.size()) == start; }

// "1,234" as the summaries write counts.
std::uint64_t countBefore(std::string_view line, std::string_view what)
{
    const std::size_t at = line.find(" " + std::string(what));
    if (at == std::string_view::npos) {
        return 0;
    }
    std::size_t begin = at;
    while (begin > 0 && (std::isdigit(static_cast<unsigned char>(line[begin - 1])) != 0 || line[begin - 1] == ',')) {
        --begin;
    }
    std::uint64_t count = 0;
    for (std::size_t i = begin; i < at; ++i) {
        if (line[i] != ',') {
            count = count * 10 + static_cast<std::uint64_t>(line[i] - '0');
        }
    }
    return count;
}

// Ends the server as an operator does, and lets every process of it end:
// the log's last words come once the last one has gone.
void stopServer(ts::ServerProcess &server)
{
    server.process().kill(SIGTERM);
    EXPECT_EQ(server.process().waitExit(20s), std::optional<int>(0));
    EXPECT_TRUE(server.out().waitForEnd(20s));
    EXPECT_TRUE(server.err().waitForEnd(20s));
}

// RFC 3339 in UTC to the millisecond; the time in milliseconds since the
// epoch, or -1 when the line does not begin with a stamp.
long long stampOf(const std::string &line)
{
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milli = 0;
    char zone = 0;
    char space = 0;
    if (line.size() < 25 || std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%c", &year, &month, &day, &hour,
                                        &minute, &second, &milli, &zone, &space) != 9 ||
        zone != 'Z' || space != ' ' || line[4] != '-' || line[10] != 'T' || line[19] != '.') {
        return -1;
    }
    struct tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return static_cast<long long>(::timegm(&utc)) * 1000 + milli;
}

// A line of the log as the budget counted it (with its stamp and token)
// and its text (without them).
struct LogLine {
    std::size_t bytes;
    std::string text;
};
std::vector<LogLine> logLinesOf(const std::string &log)
{
    std::vector<LogLine> lines;
    for (const std::string &line : linesOf(log)) {
        std::string text = ts::withoutTokens(line);
        if (stampOf(text) >= 0) {
            text.erase(0, 25);
        }
        lines.push_back({line.size(), text});
    }
    return lines;
}

// The server with and without --log-timestamps: a stamp changes what a
// line costs, never how it is counted or of which kind it is.
class LogShare : public ::testing::TestWithParam<bool> {
protected:
    std::vector<std::string> options(std::vector<std::string> more = {}) const
    {
        if (GetParam()) {
            more.emplace_back("--log-timestamps");
        }
        return more;
    }
};

// How many windows of the budget a span of time can touch.
std::size_t windowsIn(ts::Clock::duration elapsed)
{
    return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / 60) + 1;
}

// One block floods with refused uploads (a connection after another, each
// looping), then with connections it resets at once. What it put in the log
// stays within its share, the rest is counted by kind and told, and a
// client of another block is still greeted and logged.
TEST_P(LogShare, AFloodingBlockGetsItsShareAndTheRestIsCounted)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", options());
    const auto start = ts::Clock::now();
    constexpr int kConnections = 200;
    constexpr int kUploadsEach = 48;
    int refused = 0;
    for (int c = 0; c < kConnections; ++c) {
        ts::Connection flooder = greetedFrom("127.0.0.2");
        for (int u = 0; u < kUploadsEach; ++u) {
            if (ut::sendMetadata(flooder, ut::nameMessage("f.jpg"), 1234, 11).verdict == "RST") {
                ++refused;
            }
        }
        (void)server.out().pump(0ms);
        (void)server.err().pump(0ms);
    }
    ASSERT_EQ(refused, kConnections * kUploadsEach);
    constexpr int kResets = 300;
    for (int i = 0; i < kResets; ++i) {
        lt::connectTo("127.0.0.1", "127.0.0.2").abort();
    }
    // Past its share: the last lines of each of its serving processes,
    // written as each ends, are counted and told as the others.
    constexpr int kQuitting = 20;
    for (int i = 0; i < kQuitting; ++i) {
        ts::Connection quitter = greetedFrom("127.0.0.2");
        quitter.send("quit");
        EXPECT_TRUE(quitter.waitClosed());
    }
    ts::Connection honest = greetedFrom("127.0.0.3");
    EXPECT_TRUE(server.out().waitFor("server: got connection from 127.0.0.3\n")) << server.out().text().size();
    honest.close();
    stopServer(server);
    const auto elapsed = ts::Clock::now() - start;

    std::size_t blockBytes = 0;
    std::uint64_t shownRefusals = 0;
    std::uint64_t shownConnections = 0;
    std::uint64_t leftOutRefusals = 0;
    std::uint64_t leftOutConnections = 0;
    std::uint64_t leftOutOther = 0;
    int shownQuits = 0;
    for (const auto &[bytes, line] : logLinesOf(server.out().raw() + server.err().raw())) {
        if (startsWith(line, "from 127.0.0.2: ")) {
            EXPECT_NE(line.find(" not shown in the last "), std::string::npos) << line;
            leftOutRefusals += countBefore(line, "refused uploads");
            leftOutConnections += countBefore(line, "connection lines");
            leftOutOther += countBefore(line, "other lines");
            continue;
        }
        if (line == "server: waiting for connections...\n" || line.find("127.0.0.3") != std::string::npos ||
            startsWith(line, "server: SIGTERM: ")) {
            continue;
        }
        blockBytes += bytes;
        shownQuits += line == "Ending connection.\n" ? 1 : 0;
        shownRefusals += line == "upload refused: checksum 11 does not match size 1234, from 127.0.0.2\n" ? 1 : 0;
        shownConnections += line == "server: got connection from 127.0.0.2\n" ? 1 : 0;
    }
    EXPECT_LE(blockBytes, kBudget * windowsIn(elapsed));
    EXPECT_GT(blockBytes, kBudget / 2) << "the block's lines were written up to its share";
    EXPECT_GT(leftOutRefusals, 0U);
    EXPECT_EQ(shownRefusals + leftOutRefusals, static_cast<std::uint64_t>(refused));
    EXPECT_EQ(shownConnections + leftOutConnections,
              static_cast<std::uint64_t>(kConnections + kResets + kQuitting));
    // Each quit is two other lines ("Server get quit sgnl..." and "Ending
    // connection."), none of them shown once the share is spent (while the
    // first minute lasts: a fresh one would give the block a new share).
    if (windowsIn(elapsed) == 1) {
        EXPECT_EQ(shownQuits, 0);
        EXPECT_GE(leftOutOther, static_cast<std::uint64_t>(2 * kQuitting));
    }
}

// A block at its cap that tries again and again: its refusals are one line
// at once and then one line per 10 s with the count since the last, and
// another block is still greeted.
TEST_P(LogShare, ABlockAtItsCapHasOneBusyLinePerIntervalWithTheCount)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", options({"--max-per-address=1"}));
    const auto start = ts::Clock::now();
    ts::Connection holder = greetedFrom("127.0.0.2");
    constexpr int kAttempts = 500;
    for (int i = 0; i < kAttempts; ++i) {
        ts::Connection again = lt::connectTo("127.0.0.1", "127.0.0.2");
        ASSERT_EQ(again.receiveUntilClosed(), std::string(kBusyLine));
    }
    ts::Connection honest = greetedFrom("127.0.0.3");
    EXPECT_TRUE(server.out().waitFor("server: got connection from 127.0.0.3\n"));
    holder.close();
    honest.close();
    stopServer(server);
    const auto elapsed = ts::Clock::now() - start;

    std::uint64_t refusalLines = 0;
    std::uint64_t summarised = 0;
    std::uint64_t busyLines = 0;
    for (const auto &[bytes, line] : logLinesOf(server.out().raw())) {
        if (startsWith(line, "server: busy: refused connection from 127.0.0.2: ")) {
            ++refusalLines;
            ++busyLines;
        } else if (startsWith(line, "server: busy: refused ") &&
                   line.find(" more connections from 127.0.0.2 in the last ") != std::string::npos) {
            summarised += countBefore(line, "more connections");
            ++busyLines;
        }
    }
    EXPECT_GE(refusalLines, 1U) << "the first refusal is told at once";
    EXPECT_EQ(refusalLines + summarised, static_cast<std::uint64_t>(kAttempts)) << server.out().text();
    // One per interval, and the last word as the server ends.
    const auto intervals = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / 10);
    EXPECT_LE(busyLines, intervals + 2) << server.out().text();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTimestamps, LogShare, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Timestamped" : "Plain";
                         });

// Many blocks, each well within its own share, together pass the whole
// log's budget: past it their lines are counted, one line says how many,
// and the lines of a stored upload are written all the same.
TEST(LogCharges, ManyBlocksTogetherStayWithinTheWholeBudget)
{
    constexpr std::size_t kWhole = 30000;
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", {"--log-budget=" + std::to_string(kWhole)});
    const auto start = ts::Clock::now();
    constexpr int kBlocks = 10;
    constexpr int kRefusalsEach = 40;
    for (int b = 0; b < kBlocks; ++b) {
        ts::Connection client = greetedFrom("127.0.2." + std::to_string(b + 1));
        for (int u = 0; u < kRefusalsEach; ++u) {
            ASSERT_EQ(ut::sendMetadata(client, ut::nameMessage("f.jpg"), 1234, 11).verdict, "RST");
        }
        (void)server.out().pump(0ms);
        (void)server.err().pump(0ms);
    }
    // Past the whole budget by now: a stored upload still says so.
    ts::Connection storing = greetedFrom("127.0.2.99");
    EXPECT_EQ(ut::upload(storing, "kept.jpg", "meow"), "ACKACK");
    storing.close();
    stopServer(server);
    const auto elapsed = ts::Clock::now() - start;

    std::size_t clientBytes = 0;
    std::uint64_t shown = 0;
    std::uint64_t leftOut = 0;
    int wholeSummaries = 0;
    for (const auto &[bytes, line] : logLinesOf(server.out().raw() + server.err().raw())) {
        if (startsWith(line, "server: the log's budget of 30,000 bytes a minute was spent: ")) {
            ++wholeSummaries;
            leftOut += countBefore(line, "refused uploads");
            continue;
        }
        if (line == "server: waiting for connections...\n" || startsWith(line, "server: SIGTERM: ") ||
            line == "Imagetransmittion ended succesfully up!\n" ||
            line == "stored kept.jpg, 4 bytes, from 127.0.2.99\n") {
            continue;
        }
        clientBytes += bytes;
        shown += startsWith(line, "upload refused: checksum 11 does not match size 1234, from 127.0.2.") ? 1 : 0;
    }
    EXPECT_LE(clientBytes, kWhole * windowsIn(elapsed));
    EXPECT_GE(wholeSummaries, 1);
    EXPECT_GT(leftOut, 0U);
    EXPECT_EQ(shown + leftOut, static_cast<std::uint64_t>(kBlocks * kRefusalsEach));
    EXPECT_EQ(lt::countIn(server.out().raw(), "Imagetransmittion ended succesfully up!\n"), 1);
    EXPECT_EQ(lt::countIn(server.out().raw(), "stored kept.jpg, 4 bytes, from 127.0.2.99\n"), 1);
}

// The line about a place made for a newcomer is the listener's about the
// connection it ended: it counts against the block that gave the place up,
// not against the newcomer's, whose share may be spent.
TEST(LogCharges, TheMadeRoomLineCountsAgainstTheBlockThatGaveUpThePlace)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", {"--max-connections=2", "--yield-after=0"});
    // The newcomer's block spends its share: long names, refused uploads.
    const std::string name = std::string(150, 'n') + ".jpg";
    std::size_t spent = 0;
    for (int c = 0; c < 200 && spent <= kBudget + kBudget / 4; ++c) {
        ts::Connection flooder = greetedFrom("127.0.0.3");
        for (int u = 0; u < 48; ++u) {
            ASSERT_EQ(ut::sendMetadata(flooder, ut::nameMessage(name), 1234, 11).verdict, "RST");
            spent += name.size() + 150;
        }
        (void)server.out().pump(0ms);
        (void)server.err().pump(0ms);
        flooder.close();
        // Its place is free once its serving process has ended (its last
        // line is left out, so the process list tells).
        for (int i = 0; i < 2000 && !ts::childrenOf(server.process().pid()).empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Its places are free again; another block takes both, quietly.
    ts::Connection first = greetedFrom("127.0.0.2");
    ts::Connection second = greetedFrom("127.0.0.2");
    // Each has spoken, the second last and a clock tick later (the board
    // counts milliseconds): the first is the quieter one.
    for (ts::Connection *connection : {&first, &second}) {
        std::this_thread::sleep_for(20ms);
        connection->send("hello\n");
        ASSERT_EQ(connection->receiveExactly(proto::kUnknownCommandReply.size()),
                  std::string(proto::kUnknownCommandReply));
    }
    ts::Connection newcomer = greetedFrom("127.0.0.3");
    EXPECT_EQ(first.receiveUntilClosed(), std::string(kBusyLine));
    EXPECT_TRUE(server.out().waitFor("server: made room: ended the connection from 127.0.0.2, ")) << server.out().text();
    newcomer.close();
    second.close();
    stopServer(server);
    std::uint64_t leftOut = 0;
    for (const auto &[bytes, line] : logLinesOf(server.out().raw())) {
        if (startsWith(line, "from 127.0.0.3: ")) {
            leftOut += countBefore(line, "connection lines");
        }
    }
    EXPECT_GT(leftOut, 0U) << "the newcomer's block had spent its share";
}

// Nobody reads the log, and nobody closes it: the pipe fills up, yet every
// client is greeted and every line answered at once, and once the log is
// read again it says, on a line of its own, how many lines it could not
// take. (Writing to the pipe itself, the listener would wait at the first
// connection line that does not fit, and greet nobody.) A pipe is full for
// a short write only once its last page is full too: short lines after
// the long ones leave it no room for any line the test looks for.
TEST(FullLog, KeepsNoClientWaitingAndTellsWhatItMissed)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path());
    const int pipe = server.out().fd_;
    const int capacity = ::fcntl(pipe, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // Lines of escapes, 4 KiB each, many times what the pipe holds.
    const std::string junk(proto::kReceiveBufferSize, '\xff');
    constexpr int kTalkers = 5;
    constexpr int kLinesEach = 15;
    ASSERT_GT(kTalkers * kLinesEach * 4 * proto::kReceiveBufferSize, 4 * static_cast<std::size_t>(capacity));
    for (int c = 0; c < kTalkers; ++c) {
        ts::Connection talker = greetedFrom("127.0.0.2");
        for (int i = 0; i < kLinesEach; ++i) {
            talker.send(junk);
            ASSERT_EQ(talker.receiveExactly(proto::kUnknownCommandReply.size()),
                      std::string(proto::kUnknownCommandReply));
        }
    }
    // Lines of some 25 bytes, more than a page of them: shorter than any
    // the 127.0.0.3 clients cause. Each is answered while the log takes
    // nothing; all of them within a bound many times what the log may
    // hold up a reply.
    constexpr int kShortLines = 300;
    const auto shortStart = ts::Clock::now();
    {
        ts::Connection talker = greetedFrom("127.0.0.2");
        for (int i = 0; i < kShortLines; ++i) {
            talker.send("x\n");
            ASSERT_EQ(talker.receiveExactly(proto::kUnknownCommandReply.size()),
                      std::string(proto::kUnknownCommandReply));
        }
    }
    EXPECT_LT(ts::Clock::now() - shortStart, kShortLines * 50ms);
    // Still full, and nobody reads: clients are greeted and answered all
    // the same. An answer also says that the serving process has come to
    // its first lines, the ones about its connection, which the log could
    // not take.
    constexpr int kClients = 20;
    for (int i = 0; i < kClients; ++i) {
        ts::Connection client = lt::connectTo("127.0.0.1", "127.0.0.3");
        EXPECT_EQ(client.receiveExactly(proto::kGreeting.size()), std::string(proto::kGreeting)) << i;
        client.send("y\n");
        EXPECT_EQ(client.receiveExactly(proto::kUnknownCommandReply.size()), std::string(proto::kUnknownCommandReply))
            << i;
    }
    // Read again, the log tells what it missed: the clients were greeted
    // while it could take nothing.
    EXPECT_TRUE(server.out().waitFor("server: the log could not take ")) << server.out().text().size();
    const std::string &log = server.out().text();
    EXPECT_EQ(lt::countIn(log, "server: got connection from 127.0.0.3\n"), 0);
    for (std::size_t at = log.find("server: the log could not take "); at != std::string::npos;
         at = log.find("server: the log could not take ", at + 1)) {
        EXPECT_TRUE(at == 0 || log[at - 1] == '\n') << "the notice begins a line of its own";
        std::size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string notice = log.substr(at, end + 1 - at);
        EXPECT_GE(countBefore(notice, "lines"), static_cast<std::uint64_t>(kClients)) << notice;
        EXPECT_EQ(notice.substr(notice.size() - 7), " lines\n") << notice;
    }
    ts::Connection after = greetedFrom("127.0.0.3");
    EXPECT_TRUE(server.out().waitFor("server: got connection from 127.0.0.3\n")) << "the log took lines again";
}

long long millisecondsNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every line, of the listener and of the serving processes, on standard
// output and on standard error, begins with the time it was logged.
TEST(LogTimestamps, EveryLineOfEveryProcessBeginsWithItsTime)
{
    ts::TempDir dir;
    const long long before = millisecondsNow();
    ts::ServerProcess server(dir.path(), "", {"--log-timestamps"});
    ts::Connection client = greetedFrom("127.0.0.2");
    EXPECT_EQ(ut::sendMetadata(client, ut::nameMessage("w.jpg"), 1234, 11).verdict, "RST");
    EXPECT_EQ(ut::upload(client, "cat.jpg", "meow"), "ACKACK");
    EXPECT_TRUE(server.out().waitFor("stored cat.jpg, 4 bytes, from 127.0.0.2\n"));
    client.close();
    stopServer(server);
    const long long after = millisecondsNow();

    const std::string expected[] = {
        "server: waiting for connections...\n",
        "server: got connection from 127.0.0.2\n",
        "upload refused: checksum 11 does not match size 1234, from 127.0.0.2\n",
        "Imagetransmittion ended succesfully up!\n",
        "stored cat.jpg, 4 bytes, from 127.0.0.2\n",
        "server: SIGTERM: no longer accepting connections; sessions still in progress: ",
    };
    std::vector<std::string> seen;
    for (const std::string &line : linesOf(ts::withoutTokens(server.out().text() + server.err().text()))) {
        const long long stamp = stampOf(line);
        EXPECT_GE(stamp, before) << line;
        EXPECT_LE(stamp, after) << line;
        seen.push_back(line.substr(std::min<std::size_t>(25, line.size())));
    }
    for (const std::string &line : expected) {
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string &s) { return startsWith(s, line); }))
            << line;
    }
}

} // namespace
