// The minimum rate of an upload's data, as the real server applies it: a
// sender far below it is refused once the first 30 seconds are over, with
// nothing stored and the reason in the log; a slow but honest sender is
// served to the end however long it takes. Each sender keeps its pace by
// the clock (a late chunk is sent at once), so its rate is what the test
// says it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Checksum.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using Names = std::vector<std::string>;

// Sends `data` in chunks of `chunk` bytes, one every `every`, until all is
// sent or the server answers; returns the answer (empty if none came).
class PacedSender {
public:
    // A `burst`, when given, goes at once as the first chunk; the rest
    // follows at the pace.
    PacedSender(ts::Connection &connection, std::string data, std::size_t chunk,
                std::chrono::milliseconds every, std::size_t burst = 0)
        : connection_(connection), data_(std::move(data)), chunk_(chunk), every_(every), burst_(burst)
    {
    }

    // Starts the clock with the trigger: the server's data phase begins only
    // after it, so times taken from here are never shorter than the server's.
    // Data follows only the first verdict, as the client sends it: bytes
    // that arrive with the trigger would be taken as part of it.
    std::string start(std::string_view trigger)
    {
        start_ = ts::Clock::now();
        connection_.send(trigger);
        return connection_.receiveExactly(3);
    }

    // One step: takes the final verdict if it came, else sends what is due
    // by now. True while there is more to do.
    bool step()
    {
        if (answer_.size() < 3) {
            answer_ += connection_.receiveSome(std::chrono::milliseconds(0));
            if (answer_.size() >= 3 || connection_.closed()) {
                answeredAfter_ = ts::Clock::now() - start_;
                return false;
            }
        }
        while (sent_ < data_.size() && ts::Clock::now() >= start_ + sentChunks_ * every_) {
            const std::size_t n = std::min(sentChunks_ == 0 && burst_ > 0 ? burst_ : chunk_, data_.size() - sent_);
            connection_.send(std::string_view(data_).substr(sent_, n));
            sent_ += n;
            ++sentChunks_;
        }
        return true;
    }

    [[nodiscard]] const std::string &answer() const { return answer_; }
    [[nodiscard]] ts::Clock::duration answeredAfter() const { return answeredAfter_; }
    [[nodiscard]] std::size_t sent() const { return sent_; }

private:
    ts::Connection &connection_;
    std::string data_;
    std::size_t chunk_;
    std::chrono::milliseconds every_;
    std::size_t burst_;
    ts::Clock::time_point start_;
    std::size_t sent_ = 0;
    int sentChunks_ = 0;
    std::string answer_;
    ts::Clock::duration answeredAfter_{};
};

// The metadata of an upload up to the trigger, which `sender` sends.
void announce(ts::Connection &connection, const std::string &name, std::int32_t size)
{
    connection.send(std::string(proto::kSendMetadata) + nameMessage(name));
    ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::nameReceipt(name));
    connection.send(ts::int32Field(size));
    ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(size));
    connection.send(ts::int32Field(calcChecksum(size)));
    ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(calcChecksum(size)));
}

// Runs both senders side by side until each has its answer.
void runUntilAnswered(std::vector<PacedSender *> senders, std::chrono::seconds limit)
{
    const auto deadline = ts::Clock::now() + limit;
    std::vector<bool> going(senders.size(), true);
    while (ts::Clock::now() < deadline) {
        bool any = false;
        for (std::size_t i = 0; i < senders.size(); ++i) {
            if (going[i]) {
                going[i] = senders[i]->step();
                any = any || going[i];
            }
        }
        if (!any) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The default minimum, 1024 bytes per second: one sender at 100 bytes per
// second is refused soon after 30 seconds and its old file stays; one at 4096
// bytes per second takes 36 seconds and is stored.
TEST(MinimumUploadRate, TooSlowIsRefusedAfterTheGraceAndHonestSlowIsStored)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path());
    const std::string old = "the old slow picture\n";
    ts::writeFile(dir.file("slow.jpg"), old);

    constexpr std::int32_t kSlowSize = 20000;
    constexpr std::int32_t kHonestSize = 36 * 4096;
    const std::string slowImage = ts::randomBytes(kSlowSize, 71);
    const std::string honestImage = ts::randomBytes(kHonestSize, 72);
    ts::Connection slowConnection = openSession();
    ts::Connection honestConnection = openSession();
    announce(slowConnection, "slow.jpg", kSlowSize);
    announce(honestConnection, "honest.jpg", kHonestSize);
    PacedSender slow(slowConnection, slowImage, 25, std::chrono::milliseconds(250));
    PacedSender honest(honestConnection, honestImage, 1024, std::chrono::milliseconds(250));
    ASSERT_EQ(slow.start(proto::kTrigger), "ACK");
    ASSERT_EQ(honest.start(proto::kTrigger), "ACK");
    runUntilAnswered({&slow, &honest}, std::chrono::seconds(90));

    EXPECT_EQ(slow.answer().substr(0, 3), "RST");
    EXPECT_EQ(honest.answer().substr(0, 3), "ACK");
    EXPECT_GE(slow.answeredAfter(), std::chrono::seconds(30)) << "refused within the grace";
    EXPECT_LT(slow.answeredAfter(), std::chrono::seconds(50)) << "not refused soon after the grace";
    EXPECT_LT(slow.sent(), slowImage.size());
    EXPECT_GE(honest.answeredAfter(), std::chrono::seconds(30)) << "the rule never applied";

    EXPECT_EQ(ts::readFile(dir.file("slow.jpg")), old);
    EXPECT_TRUE(ts::readFile(dir.file("honest.jpg")) == honestImage) << "stored bytes differ";
    EXPECT_EQ(ts::listDir(dir.path()), (Names{"honest.jpg", "slow.jpg"}));
    EXPECT_TRUE(server.out().waitFor(kLessBytesNotice));
    EXPECT_TRUE(server.out().waitFor(kStoredNotice));
    EXPECT_TRUE(server.err().waitFor("bytes per second, from 127.0.0.1\n"));
    const std::regex reason("upload refused: [0-9]+ of 20000 bytes arrived, [0-9]+ of them in the last 30 "
                            "seconds, below the minimum of 1024 bytes per second, from 127.0.0.1\n"
                            "(Sended Timeout to client: Resource temporarily unavailable\n"
                            "server: closed connection from 127.0.0.1\n)?");
    EXPECT_TRUE(std::regex_match(server.err().text(), reason)) << server.err().text();
}

// Most of an upload at once, then a trickle: the average since the start
// would stay above the minimum for minutes, but the last 30 seconds bring
// far less, so the upload is refused soon after its first 30 seconds.
TEST(MinimumUploadRate, ABurstThenATrickleIsRefusedOnceItsLast30SecondsAreTooSlow)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path());
    constexpr std::int32_t kSize = 200000;
    const std::string image = ts::randomBytes(kSize, 74);
    ts::Connection connection = openSession();
    announce(connection, "burst.jpg", kSize);
    // 150000 bytes at once (146 seconds' worth at the minimum), then 25
    // bytes a second.
    PacedSender trickle(connection, image, 25, std::chrono::milliseconds(1000), 150000);
    ASSERT_EQ(trickle.start(proto::kTrigger), "ACK");
    runUntilAnswered({&trickle}, std::chrono::seconds(90));

    EXPECT_EQ(trickle.answer().substr(0, 3), "RST");
    EXPECT_GE(trickle.answeredAfter(), std::chrono::seconds(30)) << "refused within the first 30 seconds";
    EXPECT_LT(trickle.answeredAfter(), std::chrono::seconds(50)) << "not refused soon after 30 seconds";
    EXPECT_EQ(ts::listDir(dir.path()), Names{});
    EXPECT_TRUE(server.err().waitFor("bytes per second, from 127.0.0.1\n"));
    const std::regex reason("upload refused: 1[0-9]{5} of 200000 bytes arrived, [0-9]+ of them in the last 30 "
                            "seconds, below the minimum of 1024 bytes per second, from 127.0.0.1\n"
                            "(Sended Timeout to client: Resource temporarily unavailable\n"
                            "server: closed connection from 127.0.0.1\n)?");
    EXPECT_TRUE(std::regex_match(server.err().text(), reason)) << server.err().text();
}

// A sender far below the minimum that stops just before its first 30
// seconds are over: from shortly before then the server waits at most a
// second for each piece, so it judges the rate on time, about when the 30
// seconds end, and refuses the upload for its rate; waiting the whole 5 s
// for the next piece it would only have seen the data stop, seconds later,
// and refused it with no word of its rate.
TEST(MinimumUploadRate, AnUploadThatStopsJustBeforeThirtySecondsIsJudgedByItsRateOnTime)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path());
    constexpr std::int32_t kSize = 20000;
    ts::Connection connection = openSession();
    announce(connection, "late.jpg", kSize);
    // 25 bytes every 250 ms, the last at 29.5 s: 100 bytes a second.
    const std::string sent = ts::randomBytes(25 * 119, 75);
    PacedSender late(connection, sent, 25, std::chrono::milliseconds(250));
    ASSERT_EQ(late.start(proto::kTrigger), "ACK");
    runUntilAnswered({&late}, std::chrono::seconds(90));

    EXPECT_EQ(late.answer().substr(0, 3), "RST");
    EXPECT_EQ(late.sent(), sent.size());
    EXPECT_GE(late.answeredAfter(), std::chrono::seconds(30)) << "refused within the first 30 seconds";
    EXPECT_EQ(ts::listDir(dir.path()), Names{});
    EXPECT_TRUE(server.err().waitFor("bytes per second, from 127.0.0.1\n")) << server.err().text();
    const std::regex reason("upload refused: [0-9]+ of 20000 bytes arrived, [0-9]+ of them in the last 30 "
                            "seconds, below the minimum of 1024 bytes per second, from 127.0.0.1\n"
                            "(Sended Timeout to client: Resource temporarily unavailable\n"
                            "server: closed connection from 127.0.0.1\n)?");
    EXPECT_TRUE(std::regex_match(server.err().text(), reason)) << server.err().text();
}

// With no minimum the same slow sender is served to the end.
TEST(MinimumUploadRate, NoneLetsASlowSenderFinish)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path(), "", {"--min-upload-rate=0"});
    constexpr std::int32_t kSize = 3500;
    const std::string image = ts::randomBytes(kSize, 73);
    ts::Connection connection = openSession();
    announce(connection, "slow.jpg", kSize);
    PacedSender slow(connection, image, 25, std::chrono::milliseconds(250));
    ASSERT_EQ(slow.start(proto::kTrigger), "ACK");
    runUntilAnswered({&slow}, std::chrono::seconds(90));

    EXPECT_EQ(slow.answer().substr(0, 3), "ACK");
    EXPECT_GE(slow.answeredAfter(), std::chrono::seconds(34));
    EXPECT_TRUE(ts::readFile(dir.file("slow.jpg")) == image) << "stored bytes differ";
    EXPECT_EQ(server.err().text(), "");
}

} // namespace
