// The log's budget per source block: what a block may write in its minute,
// what it is told about the rest, and its busy refusals one line per
// interval.
#include <algorithm>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "log/LogBudget.hpp"
#include "log/LogText.hpp"

namespace {

using server::LineVerdict;
using server::LogKind;
using namespace std::chrono_literals;

server::SourceBlock blockOf(const char *text)
{
    unsigned char address[16] = {};
    unsigned char ipv4[4] = {};
    if (::inet_pton(AF_INET, text, ipv4) == 1) {
        address[10] = 0xFF;
        address[11] = 0xFF;
        std::copy(ipv4, ipv4 + 4, address + 12);
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, text, address), 1) << text;
    }
    return server::sourceBlockOf(address, {});
}

const server::LogClock::time_point kStart = server::LogClock::time_point{} + 1000h;

TEST(LogKindOfLine, EachOfTheServersLinesHasItsKind)
{
    const struct {
        const char *line;
        LogKind kind;
    } cases[] = {
        {"server: got connection from 192.0.2.7\n", LogKind::Connection},
        {"server: busy: refused connection from 192.0.2.7: 128 connections from this address\n",
         LogKind::BusyRefusal},
        {"upload refused: checksum 11 does not match size 1234, from 192.0.2.7\n", LogKind::RefusedUpload},
        {"Imagetransmittion ended succesfully up!\n", LogKind::Result},
        {"stored holiday.jpg, 1234 bytes, from 192.0.2.7\n", LogKind::Result},
        {"not stored holiday.jpg, 1234 bytes, from 192.0.2.7\n", LogKind::Result},
        {"less image bytes then expected\n", LogKind::Result},
        {"unknown command: hello\n", LogKind::ClientText},
        {"upload name: holiday.jpg\n", LogKind::ClientText},
        {"further text from 192.0.2.7 is not shown\n", LogKind::ClientText},
        {"Sended Timeout to client: Connection reset by peer\n", LogKind::Ending},
        {"reading stream message: Resource temporarily unavailable\n", LogKind::Ending},
        {"server: closed connection from 192.0.2.7\n", LogKind::Ending},
        {"server: refused connection from 192.0.2.7 port 5: not from a trusted balancer\n", LogKind::Connection},
        {"Getting metadata for image transmittion\n", LogKind::Other},
        // Only the beginning of a line tells its kind.
        {"unknown command: upload refused: x\n", LogKind::ClientText},
        {"", LogKind::Other},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(server::kindOfLine(c.line), c.kind) << c.line;
    }
}

TEST(LogSummaryText, CountsReadAsAnOperatorWritesThem)
{
    const struct {
        std::uint64_t count;
        const char *text;
    } cases[] = {{0, "0"}, {7, "7"}, {999, "999"}, {1000, "1,000"}, {57950, "57,950"}, {1234567, "1,234,567"},
                 {18446744073709551615ULL, "18,446,744,073,709,551,615"}};
    for (const auto &c : cases) {
        EXPECT_EQ(server::withThousands(c.count), c.text);
    }
    server::KindCounts counts{};
    counts[static_cast<std::size_t>(LogKind::RefusedUpload)] = 57950;
    counts[static_cast<std::size_t>(LogKind::BusyRefusal)] = 3100;
    EXPECT_EQ(server::leftOutSummary("2001:db8:1::/64", counts, 60s),
              "from 2001:db8:1::/64: 3,100 busy refusals, 57,950 refused uploads not shown in the last 60 s\n");
    counts = {};
    counts[static_cast<std::size_t>(LogKind::Connection)] = 1;
    EXPECT_EQ(server::leftOutSummary("192.0.2.7", counts, 7s),
              "from 192.0.2.7: 1 connection lines not shown in the last 7 s\n");
    EXPECT_EQ(server::busySummary("192.0.2.0/24", 3100, 12s),
              "server: busy: refused 3,100 more connections from 192.0.2.0/24 in the last 12 s\n");
}

// A block writes up to its share of the minute; past it every line of its,
// however short, is counted, while another block writes on.
TEST(LogBudget, ABlockPastItsShareIsCountedAndAnotherWritesOn)
{
    server::LogBudget budget;
    const server::SourceBlock flooder = blockOf("192.0.2.7");
    const server::SourceBlock other = blockOf("2001:db8:1::5");
    constexpr std::size_t kLine = 1000;
    std::size_t written = 0;
    auto now = kStart;
    while (server::admitLine(budget, flooder, LogKind::RefusedUpload, kLine, now) == LineVerdict::Write) {
        written += kLine;
        now += 1ms;
        ASSERT_LE(written, server::kLogBytesPerMinute);
    }
    EXPECT_GT(written + kLine, server::kLogBytesPerMinute) << "refused before the share was used";
    EXPECT_EQ(server::admitLine(budget, flooder, LogKind::Connection, kLine, now), LineVerdict::LeaveOut);
    EXPECT_EQ(server::admitLine(budget, flooder, LogKind::Connection, kLine, now), LineVerdict::LeaveOut);
    EXPECT_EQ(server::admitLine(budget, other, LogKind::Connection, kLine, now), LineVerdict::Write);
    // Nothing is told before the minute is over.
    EXPECT_TRUE(server::dueLines(budget, kStart + 59s).empty());
    // Then one summary, of the block that lost lines only.
    const std::vector<std::string> told = server::dueLines(budget, kStart + 60s);
    EXPECT_EQ(told, std::vector<std::string>{"from 192.0.2.7: 2 connection lines, 1 refused uploads not shown in the "
                                             "last 60 s\n"});
    EXPECT_TRUE(server::dueLines(budget, kStart + 61s).empty()) << "told once";
    // A fresh minute: the block writes again.
    EXPECT_EQ(server::admitLine(budget, flooder, LogKind::Connection, kLine, kStart + 61s), LineVerdict::Write);
}

// The share is bytes, not lines: one line larger than what is left is
// counted even though a smaller one would still fit.
TEST(LogBudget, TheShareIsCountedInBytes)
{
    server::LogBudget budget;
    const server::SourceBlock block = blockOf("192.0.2.7");
    EXPECT_EQ(server::admitLine(budget, block, LogKind::Other, server::kLogBytesPerMinute - 10, kStart),
              LineVerdict::Write);
    EXPECT_EQ(server::admitLine(budget, block, LogKind::Other, 11, kStart), LineVerdict::LeaveOut);
    EXPECT_EQ(server::admitLine(budget, block, LogKind::Other, 10, kStart), LineVerdict::Write);
    EXPECT_EQ(server::admitLine(budget, block, LogKind::Other, 1, kStart), LineVerdict::LeaveOut);
}

// A block refused again and again: its first refusal is written at once,
// the rest of the interval is one line with their count, and so on.
TEST(LogBudget, BusyRefusalsAreOneLinePerIntervalWithTheirCount)
{
    server::LogBudget budget;
    const server::SourceBlock block = blockOf("2001:db8:1::7");
    EXPECT_EQ(server::admitLine(budget, block, LogKind::BusyRefusal, 80, kStart), LineVerdict::Write);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(server::admitLine(budget, block, LogKind::BusyRefusal, 80, kStart + i * 1s), LineVerdict::Hold);
    }
    // Another block's refusals are its own.
    EXPECT_EQ(server::admitLine(budget, blockOf("192.0.2.7"), LogKind::BusyRefusal, 80, kStart + 1s),
              LineVerdict::Write);
    EXPECT_TRUE(server::dueLines(budget, kStart + 9s).empty());
    EXPECT_EQ(server::dueLines(budget, kStart + 10s),
              std::vector<std::string>{"server: busy: refused 5 more connections from 2001:db8:1::/64 in the last "
                                       "10 s\n"});
    // The count begins again from the summary's line.
    EXPECT_EQ(server::admitLine(budget, block, LogKind::BusyRefusal, 80, kStart + 11s), LineVerdict::Hold);
    EXPECT_TRUE(server::dueLines(budget, kStart + 19s).empty());
    EXPECT_EQ(server::dueLines(budget, kStart + 20s).size(), 1U);
    // A quiet block's next refusal is written at once.
    EXPECT_TRUE(server::dueLines(budget, kStart + 31s).empty());
    EXPECT_EQ(server::admitLine(budget, block, LogKind::BusyRefusal, 80, kStart + 31s), LineVerdict::Write);
}

// Busy lines count against the share like any other: past it, the refusals
// they would tell are in the minute's summary.
TEST(LogBudget, BusyRefusalsPastTheShareGoToTheSummary)
{
    server::LogBudget budget;
    const server::SourceBlock block = blockOf("192.0.2.7");
    ASSERT_EQ(server::admitLine(budget, block, LogKind::Other, server::kLogBytesPerMinute, kStart),
              LineVerdict::Write);
    EXPECT_EQ(server::admitLine(budget, block, LogKind::BusyRefusal, 80, kStart + 1s), LineVerdict::LeaveOut);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(server::admitLine(budget, block, LogKind::BusyRefusal, 80, kStart + 2s), LineVerdict::Hold);
    }
    EXPECT_TRUE(server::dueLines(budget, kStart + 11s).empty()) << "no room for the busy line";
    EXPECT_EQ(server::dueLines(budget, kStart + 60s),
              std::vector<std::string>{"from 192.0.2.7: 5 busy refusals not shown in the last 60 s\n"});
}

// Before the listener ends it tells everything it holds, due or not; then it
// holds nothing.
TEST(LogBudget, TheLastWordTellsEverythingHeld)
{
    server::LogBudget budget;
    const server::SourceBlock block = blockOf("192.0.2.7");
    ASSERT_EQ(server::admitLine(budget, block, LogKind::BusyRefusal, 80, kStart), LineVerdict::Write);
    ASSERT_EQ(server::admitLine(budget, block, LogKind::Other, server::kLogBytesPerMinute - 80, kStart),
              LineVerdict::Write);
    ASSERT_EQ(server::admitLine(budget, block, LogKind::BusyRefusal, 80, kStart + 1s), LineVerdict::Hold);
    ASSERT_EQ(server::admitLine(budget, block, LogKind::Other, 1, kStart + 2s), LineVerdict::LeaveOut);
    EXPECT_EQ(server::dueLines(budget, kStart + 2500ms, true),
              (std::vector<std::string>{"from 192.0.2.7: 1 other lines not shown in the last 3 s\n",
                                        "from 192.0.2.7: 1 busy refusals not shown in the last 3 s\n"}));
    EXPECT_TRUE(server::dueLines(budget, kStart + 2500ms, true).empty());
}

// Blocks are remembered only while they have something to count or tell;
// beyond the most it tracks, new blocks share one account.
TEST(LogBudget, ItsMemoryIsBounded)
{
    server::LogBudget budget;
    unsigned char address[16] = {0x20, 0x01, 0x0d, 0xb8};
    for (std::size_t i = 0; i <= server::kMaxLoggedBlocks; ++i) {
        address[4] = static_cast<unsigned char>(i >> 16U);
        address[5] = static_cast<unsigned char>(i >> 8U);
        address[6] = static_cast<unsigned char>(i);
        (void)server::admitLine(budget, server::sourceBlockOf(address, {}), LogKind::Connection, 40, kStart);
    }
    EXPECT_EQ(budget.blocks.size(), server::kMaxLoggedBlocks);
    // The shared account's share is used up by the last ones together.
    address[6] = 0xFE;
    address[4] = 0xFF;
    EXPECT_EQ(server::admitLine(budget, server::sourceBlockOf(address, {}), LogKind::Other,
                                server::kLogBytesPerMinute, kStart),
              LineVerdict::LeaveOut);
    const std::vector<std::string> told = server::dueLines(budget, kStart + 60s);
    EXPECT_EQ(told, std::vector<std::string>{"from other sources: 1 other lines not shown in the last 60 s\n"});
    EXPECT_TRUE(budget.blocks.empty()) << "quiet blocks are forgotten";
}

// However many blocks there are, the whole log takes at most its budget:
// each block within its own share, the lines past the whole are counted
// and told in one line once the minute is over.
TEST(LogBudget, TheWholeBoundsManyBlocksEachWithinItsShare)
{
    server::LogBudget budget;
    budget.wholeBytesPerMinute = 10 * 1000;
    constexpr std::size_t kLine = 1000;
    int written = 0;
    unsigned char address[16] = {0x20, 0x01, 0x0d, 0xb8};
    for (int block = 0; block < 20; ++block) {
        address[5] = static_cast<unsigned char>(block);
        written += server::admitLine(budget, server::sourceBlockOf(address, {}), LogKind::RefusedUpload, kLine,
                                     kStart) == LineVerdict::Write
                       ? 1
                       : 0;
    }
    EXPECT_EQ(written, 10);
    EXPECT_TRUE(server::dueLines(budget, kStart + 59s).empty());
    EXPECT_EQ(server::dueLines(budget, kStart + 60s),
              std::vector<std::string>{"server: the log's budget of 10,000 bytes a minute was spent: 10 refused "
                                       "uploads not shown in the last 60 s\n"});
    EXPECT_TRUE(server::dueLines(budget, kStart + 61s).empty()) << "told once";
    EXPECT_EQ(server::admitLine(budget, blockOf("192.0.2.7"), LogKind::Connection, kLine, kStart + 61s),
              LineVerdict::Write)
        << "a fresh minute";
}

// The line of a stored upload is written past every share, and still
// counted; no other line is.
TEST(LogBudget, AStoredUploadsLinesAreAlwaysWritten)
{
    server::LogBudget budget;
    budget.wholeBytesPerMinute = 2000;
    server::LogShare *share = server::holdShare(budget, blockOf("192.0.2.7"), kStart);
    ASSERT_EQ(server::admitLine(budget, share, LogKind::Other, 2000, kStart, false), LineVerdict::Write);
    EXPECT_EQ(server::admitLine(budget, share, LogKind::Result, 50, kStart, false), LineVerdict::LeaveOut);
    EXPECT_EQ(server::admitLine(budget, share, LogKind::Result, 50, kStart, true), LineVerdict::Write);
    EXPECT_EQ(server::admitLine(budget, nullptr, LogKind::Other, 1, kStart, false), LineVerdict::LeaveOut)
        << "the whole is spent";
    const struct {
        const char *line;
        bool always;
    } cases[] = {
        {"Imagetransmittion ended succesfully up!\n", true},
        {"stored holiday.jpg, 1234 bytes, from 192.0.2.7\n", true},
        {"not stored holiday.jpg, 1234 bytes, from 192.0.2.7\n", false},
        {"upload refused: checksum 11 does not match size 1234, from 192.0.2.7\n", false},
        {"unknown command: stored x\n", false},
        {"less image bytes then expected\n", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(server::alwaysWritten(c.line), c.always) << c.line;
    }
}

// A block's summary that the whole has no room for is told with the
// whole's: the summaries too are bounded.
TEST(LogBudget, BlockSummariesPastTheWholeAreToldWithIt)
{
    server::LogBudget budget;
    budget.bytesPerMinute = 1000;
    budget.wholeBytesPerMinute = 2000;
    const server::SourceBlock first = blockOf("192.0.2.7");
    ASSERT_EQ(server::admitLine(budget, first, LogKind::Other, 1000, kStart), LineVerdict::Write);
    EXPECT_EQ(server::admitLine(budget, first, LogKind::RefusedUpload, 10, kStart), LineVerdict::LeaveOut);
    ASSERT_EQ(server::admitLine(budget, blockOf("192.0.2.8"), LogKind::Other, 1000, kStart), LineVerdict::Write);
    EXPECT_EQ(server::admitLine(budget, blockOf("192.0.2.9"), LogKind::Connection, 10, kStart), LineVerdict::LeaveOut);
    EXPECT_EQ(server::dueLines(budget, kStart + 60s),
              std::vector<std::string>{"server: the log's budget of 2,000 bytes a minute was spent: 1 connection "
                                       "lines, 1 refused uploads not shown in the last 60 s\n"});
}

// A serving process charges the account the listener held for it at its
// fork, the same as the listener's own lines about that block; the account
// stays while the process runs, and its last lines are in the minute's
// summary after it ended.
TEST(LogBudget, AServingProcessChargesItsBlocksAccountUntilItEnds)
{
    server::LogBudget budget;
    const server::SourceBlock block = blockOf("2001:db8:1::7");
    server::LogShare *share = server::holdShare(budget, block, kStart);
    std::size_t written = 0;
    while (server::admitLine(budget, share, LogKind::RefusedUpload, 1000, kStart, false) == LineVerdict::Write) {
        written += 1000;
        ASSERT_LE(written, server::kLogBytesPerMinute);
    }
    EXPECT_EQ(server::admitLine(budget, block, LogKind::Connection, 1000, kStart + 1s), LineVerdict::LeaveOut)
        << "one account for the block";
    // Its last line, as it ends; then the listener sees it end.
    EXPECT_EQ(server::admitLine(budget, share, LogKind::Ending, 1000, kStart + 2s, false), LineVerdict::LeaveOut);
    server::releaseShare(budget, block);
    EXPECT_EQ(server::dueLines(budget, kStart + 60s),
              std::vector<std::string>{"from 2001:db8:1::/64: 1 connection lines, 1 refused uploads, 1 ended "
                                       "connections not shown in the last 60 s\n"});
    EXPECT_TRUE(budget.blocks.empty()) << "nobody charges it, nothing to tell";
    // Held, it stays however quiet it is.
    (void)server::holdShare(budget, block, kStart + 61s);
    EXPECT_TRUE(server::dueLines(budget, kStart + 200s).empty());
    EXPECT_EQ(budget.blocks.size(), 1U);
}

// Serving processes go on after their listener has ended (a restart): a
// block past its share gets a fresh one a whole window after its minute is
// over, though no listener told the summary; what was counted is kept.
TEST(LogBudget, AShareComesBackWithoutAListenerToTellIt)
{
    server::LogBudget budget;
    const server::SourceBlock block = blockOf("192.0.2.7");
    server::LogShare *share = server::holdShare(budget, block, kStart);
    ASSERT_EQ(server::admitLine(budget, share, LogKind::Other, server::kLogBytesPerMinute, kStart, false),
              LineVerdict::Write);
    EXPECT_EQ(server::admitLine(budget, share, LogKind::Other, 10, kStart + 1s, false), LineVerdict::LeaveOut);
    EXPECT_EQ(server::admitLine(budget, share, LogKind::Other, 10, kStart + 61s, false), LineVerdict::LeaveOut)
        << "held for the listener's summary";
    EXPECT_EQ(server::admitLine(budget, share, LogKind::Other, 10, kStart + 120s, false), LineVerdict::Write);
    const std::vector<std::string> told = server::dueLines(budget, kStart + 121s, true);
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0].rfind("from 192.0.2.7: 2 other lines not shown in the last ", 0), 0U) << told[0];
}

TEST(LogTimestamp, Rfc3339InUtcToTheMillisecond)
{
    const struct {
        std::int64_t seconds;
        long nanoseconds;
        const char *text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000Z "},
        {1798263787, 123456789, "2026-12-26T05:43:07.123Z "},
        {951782400, 999999999, "2000-02-29T00:00:00.999Z "},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(server::logTimestamp(c.seconds, c.nanoseconds), c.text);
        EXPECT_EQ(server::logTimestamp(c.seconds, c.nanoseconds).size(), server::kLogTimestampSize);
    }
}

} // namespace

namespace {

// A client with a certificate has an account of its own, under its name's
// key, whatever address its lines come from; the summaries name it by its
// certificate, and the name goes with its account.
TEST(LogBudget, ACertificatesAccountIsItsOwnAndNamedByIt)
{
    server::LogBudget budget;
    const server::SourceBlock alice = server::certificateBlockOf("alice");
    const std::string name = server::certificateSource("alice");
    server::LogShare *share = server::holdShare(budget, alice, kStart, name);
    std::size_t written = 0;
    while (server::admitLine(budget, share, LogKind::RefusedUpload, 1000, kStart, false) == LineVerdict::Write) {
        written += 1000;
        ASSERT_LE(written, server::kLogBytesPerMinute);
    }
    // The listener's lines about her count against the same account; an
    // address's against its own.
    EXPECT_EQ(server::admitLine(budget, alice, LogKind::Connection, 1000, kStart + 1s, name), LineVerdict::LeaveOut);
    EXPECT_EQ(server::admitLine(budget, blockOf("192.0.2.7"), LogKind::Connection, 100, kStart + 1s),
              LineVerdict::Write);
    server::releaseShare(budget, alice);
    EXPECT_EQ(server::dueLines(budget, kStart + 60s),
              std::vector<std::string>{"from cert alice: 1 connection lines, 1 refused uploads not shown in the last "
                                       "60 s\n"});
    EXPECT_TRUE(budget.names.empty()) << "forgotten with its account";
}

} // namespace
