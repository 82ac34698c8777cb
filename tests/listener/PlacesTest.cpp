// Places counted by source block and by network, and a full server that
// makes room for a newcomer from a smaller network or block by ending the
// quietest connection of the largest, never one in the middle of an upload
// and never one that has been quiet for less than --yield-after.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Checksum.hpp"
#include "ListenerSupport.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"
#include "session/Activity.hpp"

namespace {

using namespace listener_testing;
namespace ut = upload_testing;

const std::string kBusy{server::kBusyLine};

ts::Connection greetedFrom(const std::string &source)
{
    ts::Connection connection = connectTo("127.0.0.1", source);
    EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), proto::kGreeting) << source;
    return connection;
}

// A line the server answers; once the answer is in, the server has seen the
// line, and the connection counts as active from then.
void speak(ts::Connection &connection)
{
    connection.send("hello\n");
    EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
}

class Places : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &arguments)
    {
        server_.emplace(dir_.path(), log_, arguments);
    }
    [[nodiscard]] std::string log() const { return ts::clientEvents(ts::readFile(log_)); }
    std::size_t servingProcesses() { return ts::childrenOf(server_->process().pid()).size(); }

    ts::TempDir dir_;
    ts::TempDir logDir_;
    const std::string log_ = logDir_.file("server.log");
    std::optional<ts::ServerProcess> server_;
};

TEST_F(Places, TheCapOnOneSourceCountsEveryAddressOfItsBlock)
{
    start({"--max-per-address=2", "--source-prefix=24:64"});
    ts::Connection a = greetedFrom("127.0.0.1");
    ts::Connection b = greetedFrom("127.0.0.2");
    // A third address of the same /24 meets the cap of its block.
    ts::Connection c = connectTo("127.0.0.1", "127.0.0.3");
    EXPECT_EQ(c.receiveUntilClosed(), kBusy);
    EXPECT_TRUE(waitForInFile(log_, "server: busy: refused connection from 127.0.0.3: 2 connections from this "
                                    "address (--max-per-address)\n"))
        << log();
    // Another /24 has its own share.
    ts::Connection d = greetedFrom("127.0.1.1");
    speak(d);
    EXPECT_EQ(server_->err().text(), "");
}

TEST_F(Places, AFullServerEndsTheQuietestConnectionOfTheLargestBlockForANewcomer)
{
    // No wait before a quiet connection may yield: which one yields is what
    // is shown here.
    start({"--max-connections=4", "--max-per-address=3", "--yield-after=0"});
    ts::Connection quiet = greetedFrom("127.0.0.1");
    ts::Connection uploading = greetedFrom("127.0.0.1");
    ts::Connection talking = greetedFrom("127.0.0.1");
    ts::Connection other = greetedFrom("127.0.0.2");
    // The quietest of the largest block is in an upload; the next quietest
    // sent its last line before the third did (the pause makes the server's
    // clock tell them apart; the replies show the server saw each line).
    const std::string data(1000, 'u');
    const ut::MetadataReplies replies =
        ut::sendMetadata(uploading, ut::nameMessage("held.jpg"), static_cast<std::int32_t>(data.size()),
                         calcChecksum(static_cast<std::int32_t>(data.size())));
    ASSERT_EQ(replies.verdict, "ACK");
    std::this_thread::sleep_for(20ms);
    speak(quiet);
    std::this_thread::sleep_for(20ms);
    speak(talking);
    speak(other);
    ASSERT_EQ(servingProcesses(), 4U);

    // A newcomer from a block with no place: the quietest connection not in
    // an upload is told the server is busy and ends; the newcomer is served.
    ts::Connection newcomer = greetedFrom("127.0.0.3");
    EXPECT_EQ(quiet.receiveUntilClosed(), kBusy);
    speak(newcomer);
    EXPECT_NE(waitForLineInFile(log_, "server: made room: ended the connection from 127.0.0.1, quiet for ",
                                " s, of 127.0.0.1 holding 3 places in 127.0.0.0/24 holding 4, for a connection "
                                "from 127.0.0.3\n"),
              "")
        << log();
    EXPECT_TRUE(waitForInFile(log_, "server: got connection from 127.0.0.3\n")) << log();
    // The upload in progress goes on to its end.
    EXPECT_EQ(ut::sendData(uploading, data), "ACK");
    speak(talking);
    speak(other);

    // Full again: a newcomer of the largest block is refused as before, and
    // nobody is ended for it.
    const auto deadline = ts::Clock::now() + 10s;
    while (servingProcesses() > 4 && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ts::Connection same = connectTo("127.0.0.1", "127.0.0.1");
    EXPECT_EQ(same.receiveUntilClosed(), kBusy);
    speak(uploading);
    speak(talking);
    EXPECT_EQ(countIn(log(), "server: made room:"), 1) << log();
    EXPECT_EQ(server_->err().text().find("upload refused"), std::string::npos);
    EXPECT_EQ(ts::readFile(dir_.file("held.jpg")), data);
}

// A connection from `source` to the server's address of its family.
ts::Connection greetedFromAny(const std::string &source)
{
    ts::Connection connection = connectTo(source.find(':') == std::string::npos ? "127.0.0.1" : "::1", source);
    EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), proto::kGreeting) << source;
    return connection;
}

// The first bytes a newcomer from `source` hears: the busy line and the
// end of the stream when it is refused, else the greeting's beginning.
std::string refusedFrom(const std::string &source)
{
    ts::Connection connection = connectTo(source.find(':') == std::string::npos ? "127.0.0.1" : "::1", source);
    const std::string answer = connection.receiveExactly(kBusy.size());
    if (answer == kBusy) {
        EXPECT_TRUE(connection.waitClosed()) << source;
    }
    return answer;
}

// The fault as it was met: one /48 holds place after place, one connection
// per fresh /64, each busy, while honest users have been quiet for longer
// than --yield-after: four behind one NAT address (a block of four) and one
// at another /48. By blocks alone, every newcomer from a fresh /64 would
// cut one of the four. Counted by networks, the /48 holds the most and its
// connections are busy, so the newcomers are refused and nobody honest is
// cut; once one of the /48's connections has been quiet long enough, that
// one yields.
TEST_F(Places, NewcomersFromFreshBlocksOfABusyNetworkNeverCutQuietHonestUsers)
{
    if (!haveIpv6Loopback() || !routeLocally("2001:db8::/32")) {
        GTEST_SKIP() << "no IPv6 on loopback, or no local route for a test network, here";
    }
    constexpr auto kYieldAfter = 4s;
    start({"--max-connections=12", "--yield-after=4"});
    std::vector<ts::Connection> honest;
    for (int i = 0; i < 4; ++i) {
        honest.push_back(greetedFromAny("127.0.0.5"));
    }
    honest.push_back(greetedFromAny("2001:db8:2::1"));
    for (ts::Connection &connection : honest) {
        speak(connection);
    }
    // Each line was seen before its reply came: from here the server counts
    // the honest ones quiet at least as long as this clock does.
    std::this_thread::sleep_for(kYieldAfter + 100ms);

    // Seven fresh /64s of one /48 take the rest; each speaks, so the server
    // counts it busy from no earlier than `attackFrom`.
    const auto attackFrom = ts::Clock::now();
    std::vector<ts::Connection> attacker;
    for (int i = 1; i <= 7; ++i) {
        attacker.push_back(greetedFromAny("2001:db8:1:" + std::to_string(i) + "::1"));
        speak(attacker.back());
    }
    const auto attackQuietFrom = ts::Clock::now();
    ASSERT_EQ(servingProcesses(), 12U);

    // Newcomers from fresh /64s of that /48, and from other /48s.
    int judged = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string source =
            i % 4 == 3 ? "2001:db8:" + std::to_string(100 + i) + "::1" : "2001:db8:1:" + std::to_string(100 + i) + "::1";
        const bool attackerBusy = ts::Clock::now() - attackFrom < kYieldAfter;
        const std::string answer = refusedFrom(source);
        if (attackerBusy) {
            ++judged;
            EXPECT_EQ(answer, kBusy) << source;
        }
    }
    ASSERT_GT(judged, 0) << "the machine took longer than --yield-after for each newcomer";
    if (judged == 20) {
        EXPECT_EQ(countIn(log(), "server: made room:"), 0) << log();
    }

    // A /48 connection quiet long enough yields to the next newcomer, and
    // the log names it; the honest ones are still served.
    std::this_thread::sleep_for(kYieldAfter + 100ms - (ts::Clock::now() - attackQuietFrom));
    ts::Connection newcomer = greetedFromAny("2001:db8:1:200::1");
    const std::string made = waitForLineInFile(log_, "server: made room: ended the connection from 2001:db8:1:",
                                               " holding 1 places in 2001:db8:1::/48 holding 7, for a connection "
                                               "from 2001:db8:1:200::1\n");
    ASSERT_NE(made, "") << log();
    speak(newcomer);
    // The one it names heard why; every other one is still served.
    const std::string named = made.substr(made.find("2001:db8:1:") + std::string("2001:db8:1:").size());
    const std::size_t ended = std::stoul(named) - 1;
    ASSERT_LT(ended, attacker.size()) << made;
    EXPECT_EQ(attacker[ended].receiveUntilClosed(), kBusy);
    for (std::size_t i = 0; i < attacker.size(); ++i) {
        if (i != ended) {
            speak(attacker[i]);
        }
    }
    for (ts::Connection &connection : honest) {
        speak(connection);
    }
    const std::string text = log();
    EXPECT_EQ(countIn(text, "ended the connection from 127.0.0.5"), 0) << text;
    EXPECT_EQ(countIn(text, "ended the connection from 2001:db8:2::1"), 0) << text;
    EXPECT_EQ(server_->err().text(), "");
}

// A connection that has finished an upload yields like any other once it
// has been quiet long enough, counted from the end of that upload, not from
// the line that began it; while the upload runs, never.
TEST_F(Places, AFinishedUploadYieldsOnceQuietLongEnoughCountedFromItsEnd)
{
    constexpr auto kYieldAfter = 5s;
    start({"--max-connections=1", "--yield-after=5"});
    ts::Connection uploader = greetedFrom("127.0.0.1");
    const std::string data = ts::randomBytes(4000, 39);
    const auto lineSent = ts::Clock::now();
    const ut::MetadataReplies replies =
        ut::sendMetadata(uploader, ut::nameMessage("slow.jpg"), static_cast<std::int32_t>(data.size()),
                         calcChecksum(static_cast<std::int32_t>(data.size())));
    ASSERT_EQ(replies.verdict, "ACK");
    // Its data in pieces, each well within the 5 s wait for data, until its
    // upload has lasted longer than --yield-after.
    constexpr std::size_t kPieces = 5;
    const std::size_t piece = data.size() / kPieces;
    for (std::size_t i = 0; i + 1 < kPieces; ++i) {
        uploader.send(std::string_view(data).substr(i * piece, piece));
        std::this_thread::sleep_for(1500ms);
    }
    ASSERT_GE(ts::Clock::now() - lineSent, kYieldAfter);
    // Its last line is long past, yet it is in an upload.
    EXPECT_EQ(refusedFrom("127.0.0.2"), kBusy);

    const auto lastPieceSent = ts::Clock::now();
    uploader.send(std::string_view(data).substr((kPieces - 1) * piece));
    EXPECT_EQ(uploader.receiveExactly(3), "ACK");
    // Quiet since the upload ended, which was after its last piece went.
    if (ts::Clock::now() - lastPieceSent < kYieldAfter - 500ms) {
        EXPECT_EQ(refusedFrom("127.0.0.2"), kBusy) << "ended for quiet counted from the upload's start";
    }

    // Once it has been quiet long enough, a newcomer takes its place.
    const auto deadline = ts::Clock::now() + kYieldAfter + 20s;
    std::optional<ts::Connection> newcomer;
    while (!newcomer && ts::Clock::now() < deadline) {
        ts::Connection attempt = connectTo("127.0.0.1", "127.0.0.2");
        const std::string answer = attempt.receiveExactly(proto::kGreeting.size());
        if (answer == proto::kGreeting) {
            newcomer.emplace(std::move(attempt));
        } else {
            EXPECT_EQ(answer, kBusy);
            std::this_thread::sleep_for(200ms);
        }
    }
    ASSERT_TRUE(newcomer.has_value()) << "the connection stayed marked as in its upload: " << log();
    EXPECT_GE(ts::Clock::now() - lastPieceSent, kYieldAfter);
    EXPECT_EQ(uploader.receiveUntilClosed(), kBusy);
    speak(*newcomer);
    const std::string made = waitForLineInFile(log_, "server: made room: ended the connection from 127.0.0.1, quiet for ",
                                               " s, of 127.0.0.1 holding 1 places in 127.0.0.0/24 holding 1, for a "
                                               "connection from 127.0.0.2\n");
    ASSERT_NE(made, "") << log();
    const std::size_t secondsAt = made.find("quiet for ") + std::string("quiet for ").size();
    EXPECT_GE(std::stoi(made.substr(secondsAt)), 5) << made;
    EXPECT_EQ(ts::readFile(dir_.file("slow.jpg")), data);
}

} // namespace
