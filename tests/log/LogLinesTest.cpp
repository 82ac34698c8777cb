// What the server's log tells an operator about each client: every upload's
// result names the file, its size and the client, and every line the server
// composes about a connection names the client, even with several clients
// at once.
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ListenerSupport.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

namespace ts = testing_support;
namespace lt = listener_testing;
namespace ut = upload_testing;
using namespace std::chrono_literals;

ts::Connection greetedFrom(const std::string &source)
{
    ts::Connection connection = lt::connectTo("127.0.0.1", source);
    EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), std::string(proto::kGreeting));
    return connection;
}

class ClientsInTheLog : public ::testing::Test {
protected:
    ts::TempDir dir_;
    ts::ServerProcess server_{dir_.path()};
};

// Two uploads at once, their data interleaved: each result line names its own
// file, size and client, after the fixed line.
TEST_F(ClientsInTheLog, UploadsAtOnceEachNameTheirFileSizeAndClient)
{
    ts::Connection first = greetedFrom("127.0.0.2");
    ts::Connection second = greetedFrom("127.0.0.3");
    ASSERT_EQ(ut::sendMetadata(first, ut::nameMessage("holiday.jpg"), 1234, 10).verdict, "ACK");
    ASSERT_EQ(ut::sendMetadata(second, ut::nameMessage("cat.jpg"), 25, 7).verdict, "ACK");
    const std::string one = ts::randomBytes(1234, 1);
    const std::string two = ts::randomBytes(25, 2);
    first.send(one.substr(0, 600));
    EXPECT_EQ(ut::sendData(second, two), "ACK");
    EXPECT_EQ(ut::sendData(first, one.substr(600)), "ACK");
    const std::string firstResult = "stored holiday.jpg, 1234 bytes, from 127.0.0.2\n";
    const std::string secondResult = "stored cat.jpg, 25 bytes, from 127.0.0.3\n";
    ASSERT_TRUE(server_.out().waitFor(firstResult)) << server_.out().text();
    ASSERT_TRUE(server_.out().waitFor(secondResult)) << server_.out().text();
    const std::string &log = server_.out().text();
    EXPECT_NE(log.find("Imagetransmittion ended succesfully up!\n" + firstResult), std::string::npos) << log;
    EXPECT_NE(log.find("Imagetransmittion ended succesfully up!\n" + secondResult), std::string::npos) << log;
    EXPECT_EQ(lt::countIn(log, "Imagetransmittion ended succesfully up!\n"), 2);
    EXPECT_EQ(ts::readFile(dir_.file("holiday.jpg")), one);
}

// Each way an upload can fail names the client on the failure's own line or
// on the line after the fixed one, on the stream the failure is on.
TEST_F(ClientsInTheLog, EveryFailureNamesItsClient)
{
    // Refused at the verdict: the refusal itself names the client.
    ts::Connection wrong = greetedFrom("127.0.0.4");
    EXPECT_EQ(ut::sendMetadata(wrong, ut::nameMessage("w.jpg"), 1234, 11).verdict, "RST");
    EXPECT_TRUE(server_.err().waitFor("upload refused: checksum 11 does not match size 1234, from 127.0.0.4\n"))
        << server_.err().text();

    // The store cannot take it: its own line, then the result with the client.
    ASSERT_EQ(::mkdir(dir_.file("d.jpg").c_str(), 0755), 0);
    ts::Connection blocked = greetedFrom("127.0.0.5");
    EXPECT_EQ(ut::sendMetadata(blocked, ut::nameMessage("d.jpg"), 4, 4).verdict, "RST");
    EXPECT_TRUE(server_.err().waitFor("upload refused: existing name cannot be replaced: Is a directory\n"
                                      "not stored d.jpg, 4 bytes, from 127.0.0.5\n"))
        << server_.err().text();
    // Gone at once: only the first connection's time-out comes later, so no
    // other connection's lines fall between its two.
    blocked.close();

    // The data stops: the fixed line, then the result with the client.
    ts::Connection partial = greetedFrom("127.0.0.6");
    ASSERT_EQ(ut::sendMetadata(partial, ut::nameMessage("p.jpg"), 100, 1).verdict, "ACK");
    partial.send("only a part");
    EXPECT_EQ(partial.receiveExactly(3, 15s), "RST");
    EXPECT_TRUE(server_.out().waitFor("less image bytes then expected\nnot stored p.jpg, 100 bytes, from 127.0.0.6\n"))
        << server_.out().text();
    partial.close();

    // Silent after a refusal: the fixed line of the time-out, then whose
    // connection it closed.
    EXPECT_TRUE(server_.err().waitFor("Sended Timeout to client: Resource temporarily unavailable\n"
                                      "server: closed connection from 127.0.0.4\n",
                                      15s))
        << server_.err().text();
    EXPECT_EQ(ts::listDir(dir_.path()), std::vector<std::string>{"d.jpg"});
}

} // namespace
