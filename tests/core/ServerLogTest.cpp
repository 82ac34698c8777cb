// What clients can make the real server's log show: one line of printable
// text per event, whatever bytes they send, and no more than its share of
// text per connection, while refusals and results are always there.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "CoreSupport.hpp"
#include "Protocol.hpp"
#include "TestSupport.hpp"

namespace ts = testing_support;
using namespace std::string_literals;
using core_support::countOf;
using core_support::kConnectedLine;
using core_support::kWaitingLine;

namespace {

constexpr std::size_t kAllowance = 64 * 1024;
const std::string kCapNotice = "further text from 127.0.0.1 is not shown: this connection reached "
                               "the log's limit of 65536 bytes\n";

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "the log ends inside a line";
    return lines;
}

// Every byte of the log is printable ASCII or a line's newline.
void expectPlainLines(const std::string &text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        ASSERT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\n') << "byte " << static_cast<int>(c) << " at " << i;
    }
    (void)linesOf(text);
}

class OperatorLog : public ::testing::Test {
protected:
    ts::Connection connect()
    {
        ts::Connection connection = ts::Connection::open();
        EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), std::string(proto::kGreeting));
        return connection;
    }

    void sendUnknown(ts::Connection &connection, std::string_view line)
    {
        connection.send(line);
        EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()),
                  std::string(proto::kUnknownCommandReply));
        // The line went to the log before the reply: taking it now keeps the
        // log's pipe from filling up and stopping the server.
        (void)server_.out().pump(std::chrono::milliseconds(0));
    }

    ts::TempDir dir_;
    ts::ServerProcess server_{dir_.path()};
};

// Lines that would forge the server's own events or drive the operator's
// terminal show as the client's text, behind the label, on one line each.
TEST_F(OperatorLog, ForgedLinesAndEscapeSequencesStayTheClientsText)
{
    const struct {
        const char *label;
        std::string line;
        std::string shown;
    } cases[] = {
        {"forged connection line", "\nserver: got connection from 203.0.113.9\n"s,
         "\\nserver: got connection from 203.0.113.9"},
        {"forged stored line", "Imagetransmittion ended succesfully up!\n"s,
         "Imagetransmittion ended succesfully up!"},
        {"forged lines after a carriage return", "x\r\nEnding connection.\nupload refused: none\n"s,
         "x\\r\\nEnding connection.\\nupload refused: none"},
        {"screen clear", "\x1b[2J\x1b[H"s, "\\x1b[2J\\x1b[H"},
        {"CSI as one byte", "\x9b" "2J"s, "\\x9b2J"},
        {"OSC title", "\x1b]0;owned\x07"s, "\\x1b]0;owned\\x07"},
        {"NUL bytes", "a\0b\0"s, "a\\0b\\0"},
        {"DEL", "rub\x7fout"s, "rub\\x7fout"},
        {"bytes from 0x80 up", "caf\xc3\xa9 \xff"s, "caf\\xc3\\xa9 \\xff"},
        {"carriage return that would overwrite the line", "harmless\rserver: waiting"s,
         "harmless\\rserver: waiting"},
        {"backslash", "C:\\x1b"s, "C:\\\\x1b"},
    };
    ts::Connection connection = connect();
    std::string expected = kWaitingLine + kConnectedLine;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        sendUnknown(connection, c.line);
        expected += "unknown command: " + c.shown + "\n";
        ASSERT_TRUE(server_.out().waitFor(expected)) << server_.out().text();
    }
    const std::string &log = server_.out().text();
    EXPECT_EQ(log, expected);
    expectPlainLines(log);
    // Only the server's own lines begin with its texts.
    for (const std::string &line : linesOf(log)) {
        EXPECT_NE(line, "server: got connection from 203.0.113.9");
        EXPECT_NE(line, "Imagetransmittion ended succesfully up!");
        EXPECT_NE(line, "Ending connection.");
    }
    EXPECT_EQ(countOf(log, "\nserver: got connection from"), 1);
}

// The upload name is a line of text, not a 200-byte field full of NUL bytes.
TEST_F(OperatorLog, UploadNameIsOneLineOfText)
{
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"holiday.jpg", "holiday.jpg"},
        {"a\nserver: got connection from 203.0.113.9", "a\\nserver: got connection from 203.0.113.9"},
        {"\x1b]0;owned\x07.jpg", "\\x1b]0;owned\\x07.jpg"},
    };
    ts::Connection connection = connect();
    std::string expected = kWaitingLine + kConnectedLine;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        // A checksum that does not match: nothing is stored under these names.
        connection.send(std::string(proto::kSendMetadata) + c.name + "\0"s);
        ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::nameReceipt(c.name));
        connection.send(ts::int32Field(1234));
        ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(1234));
        connection.send(ts::int32Field(11));
        ASSERT_EQ(connection.receiveExactly(proto::kReceiptSize), ts::numberReceipt(11));
        connection.send(proto::kTrigger);
        ASSERT_EQ(connection.receiveExactly(3), "RST");
        expected += "Getting metadata for image transmittion\nupload name: " + c.shown + "\n";
        ASSERT_TRUE(server_.out().waitFor(expected)) << server_.out().text();
    }
    EXPECT_EQ(server_.out().text(), expected);
    expectPlainLines(server_.out().text());
    EXPECT_TRUE(server_.err().waitFor("upload refused: checksum 11 does not match size 1234, from 127.0.0.1\n"));
    expectPlainLines(server_.err().text());
    EXPECT_TRUE(ts::listDir(dir_.path()).empty());
}

// A whole receive buffer of bytes that all need escapes is four times as long
// as sent: it is cut to what one write keeps whole, and says so. Sixteen such
// lines fill a connection's share exactly; the next one brings the notice,
// once, and nothing more of that connection's text is shown. Replies go on,
// and so do the server's own events, refusals and results.
TEST_F(OperatorLog, OneConnectionsTextIsCappedAndTheCapSaidOnce)
{
    ts::Connection flooder = connect();
    const std::string junk(proto::kReceiveBufferSize, '\xff');
    constexpr int kLines = 40;
    for (int i = 0; i < kLines; ++i) {
        sendUnknown(flooder, junk);
    }
    ASSERT_TRUE(server_.out().waitFor(kCapNotice)) << server_.out().text().size();
    // Past the cap: short lines, an upload name, and the upload's result.
    sendUnknown(flooder, "short\n");
    flooder.send(std::string(proto::kSendMetadata) + "late.jpg" + "\0"s);
    ASSERT_EQ(flooder.receiveExactly(proto::kReceiptSize), ts::nameReceipt("late.jpg"));
    flooder.send(ts::int32Field(4));
    ASSERT_EQ(flooder.receiveExactly(proto::kReceiptSize), ts::numberReceipt(4));
    flooder.send(ts::int32Field(4));
    ASSERT_EQ(flooder.receiveExactly(proto::kReceiptSize), ts::numberReceipt(4));
    flooder.send(proto::kTrigger);
    ASSERT_EQ(flooder.receiveExactly(3), "ACK");
    flooder.send("data");
    ASSERT_EQ(flooder.receiveExactly(3), "ACK");
    // The result names what was stored and for whom: the server's own
    // line, not text of the client's.
    const std::string result = "Imagetransmittion ended succesfully up!\n"
                               "stored late.jpg, 4 bytes, from 127.0.0.1\n";
    ASSERT_TRUE(server_.out().waitFor(result));

    // Another connection has a share of its own.
    ts::Connection other = connect();
    sendUnknown(other, "hello\n");
    ASSERT_TRUE(server_.out().waitFor("unknown command: hello\n"));

    const std::string &log = server_.out().text();
    expectPlainLines(server_.out().text());
    // 1008 escapes fit beside the label, the mark and the newline, with room
    // left before them for the connection's token and a time stamp.
    std::string cutLine = "unknown command: ";
    for (int i = 0; i < 1008; ++i) {
        cutLine += "\\xff";
    }
    cutLine += "\\...\n";
    ASSERT_EQ(cutLine.size(), 4054U);
    EXPECT_EQ(countOf(log, cutLine), static_cast<int>(kAllowance / cutLine.size()));
    EXPECT_EQ(countOf(log, kCapNotice), 1);
    EXPECT_EQ(countOf(log, "short"), 0);
    EXPECT_EQ(countOf(log, "late.jpg"), 1);
    EXPECT_EQ(countOf(log, "upload name: late.jpg"), 0);
    EXPECT_EQ(countOf(log, "Getting metadata for image transmittion\n"), 1);
    EXPECT_EQ(ts::readFile(dir_.file("late.jpg")), "data");
    // All the flooding connection added: its share, the notice and the
    // server's own lines.
    const std::size_t own = kWaitingLine.size() + 2 * kConnectedLine.size() +
                            std::string("Getting metadata for image transmittion\n").size() +
                            result.size() +
                            std::string("unknown command: hello\n").size();
    EXPECT_LE(log.size(), own + kAllowance + kCapNotice.size());
}

} // namespace
