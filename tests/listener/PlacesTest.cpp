// Places counted by source block, and a full server that makes room for a
// newcomer from a smaller block by ending the quietest connection of the
// largest, never one in the middle of an upload.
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
    start({"--max-connections=4", "--max-per-address=3"});
    ts::Connection quiet = greetedFrom("127.0.0.1");
    ts::Connection uploading = greetedFrom("127.0.0.1");
    ts::Connection talking = greetedFrom("127.0.0.1");
    ts::Connection other = greetedFrom("127.0.0.2");
    // The quietest of the largest block is in an upload; the next quietest
    // sent its last line before the third did.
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
    EXPECT_TRUE(waitForInFile(log_, "server: made room: ended the connection from 127.0.0.1, quiet for 0 s, of "
                                    "127.0.0.1 holding 3 places, for a connection from 127.0.0.3\n"))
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

} // namespace
