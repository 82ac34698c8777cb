// A connection that has its uploads refused again and again is ended after
// 64 in a row, with one line in the log; a stored upload starts the count
// afresh, so a client that gets its files through is never ended.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Checksum.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;

const std::string kEndedLine = "server: ended connection from 127.0.0.1: 64 refused uploads in a row\n";

// One upload whose checksum does not match its size: "RST" at the first
// verdict.
std::string refusedUpload(ts::Connection &connection)
{
    return sendMetadata(connection, nameMessage("loop.jpg"), 1234, 11).verdict;
}

TEST(RefusedUploads, SixtyFourInARowEndTheConnectionWithOneLine)
{
    ts::TempDir dir;
    ts::TempDir logDir;
    const std::string log = logDir.file("server.log");
    ts::ServerProcess server(dir.path(), log);
    ts::Connection connection = openSession();

    // 63 refused, one stored, 63 refused again: never 64 in a row.
    for (int i = 0; i < 63; ++i) {
        ASSERT_EQ(refusedUpload(connection), "RST") << i;
    }
    ASSERT_EQ(upload(connection, "good.jpg", "four"), "ACKACK");
    for (int i = 0; i < 63; ++i) {
        ASSERT_EQ(refusedUpload(connection), "RST") << i;
    }
    connection.send("hello\n");
    ASSERT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    EXPECT_EQ(ts::readFile(log).find(kEndedLine), std::string::npos);

    // The 64th in a row still gets its verdict; then the connection ends.
    EXPECT_EQ(refusedUpload(connection), "RST");
    EXPECT_EQ(connection.receiveUntilClosed(), "");
    EXPECT_TRUE(connection.closed());
    const auto deadline = ts::Clock::now() + ts::kDefaultWait;
    while (occurrences(ts::readFile(log), kEndedLine) == 0 && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(occurrences(ts::readFile(log), kEndedLine), 1U) << ts::readFile(log);
    EXPECT_EQ(ts::readFile(dir.file("good.jpg")), "four");

    // Another connection of the same address starts with no count.
    ts::Connection next = openSession();
    EXPECT_EQ(refusedUpload(next), "RST");
    next.send("hello\n");
    EXPECT_EQ(next.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
}

} // namespace
