// What the server's log tells an operator about each client: every upload's
// result names the file, its size and the client, and every line the server
// composes about a connection names the client, even with several clients
// at once.
#include <algorithm>
#include <thread>
#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ListenerSupport.hpp"
#include "log/LogText.hpp"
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

// "[4242] " at the start of a line: the connection's token, or nothing.
std::string tokenOf(const std::string &line)
{
    if (line.empty() || line[0] != '[') {
        return {};
    }
    const std::size_t end = line.find("] ");
    return end == std::string::npos ? std::string{} : line.substr(0, end + 2);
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

// Each connection's lines in their order, by token.
std::map<std::string, std::vector<std::string>> byToken(const std::string &log)
{
    std::map<std::string, std::vector<std::string>> lines;
    for (const std::string &line : linesOf(log)) {
        const std::string token = tokenOf(line);
        if (!token.empty()) {
            lines[token].push_back(line.substr(token.size()));
        }
    }
    return lines;
}

// Two clients at once: every line of each connection carries its serving
// process's token, the first says who connected with the port, the last
// how the connection ended, how long it lasted and what its uploads came
// to; the listener's own lines carry none.
TEST_F(ClientsInTheLog, EveryLineOfAConnectionCarriesItsToken)
{
    ts::Connection first = greetedFrom("127.0.0.2");
    ts::Connection second = greetedFrom("127.0.0.3");
    first.send("hello\n");
    ASSERT_EQ(first.receiveExactly(proto::kUnknownCommandReply.size()), std::string(proto::kUnknownCommandReply));
    second.send("hi\n");
    ASSERT_EQ(second.receiveExactly(proto::kUnknownCommandReply.size()), std::string(proto::kUnknownCommandReply));
    EXPECT_EQ(ut::sendMetadata(first, ut::nameMessage("w.jpg"), 1234, 11).verdict, "RST");
    EXPECT_EQ(ut::upload(first, "cat.jpg", "meow"), "ACKACK");
    const std::string firstLines = ts::connectedLines(first);
    const std::string secondLines = ts::connectedLines(second);
    second.send("quit");
    EXPECT_TRUE(second.waitClosed());
    first.close();
    ASSERT_TRUE(server_.out().waitForRaw("server: end of connection from 127.0.0.2 port ")) << server_.out().raw();
    ASSERT_TRUE(server_.out().waitForRaw("server: end of connection from 127.0.0.3 port ")) << server_.out().raw();
    ASSERT_TRUE(server_.err().waitFor("upload refused: checksum 11")) << server_.err().text();

    const auto out = byToken(server_.out().raw());
    const auto err = byToken(server_.err().raw());
    ASSERT_EQ(out.size(), 2U) << server_.out().text();
    std::string firstToken;
    for (const auto &[token, lines] : out) {
        ASSERT_GE(lines.size(), 3U);
        // Its first lines say who connected, then come the others.
        const std::string opening = lines[0] + lines[1];
        EXPECT_TRUE(opening == firstLines || opening == secondLines) << opening;
        if (opening == firstLines) {
            firstToken = token;
        }
    }
    ASSERT_FALSE(firstToken.empty());
    const std::vector<std::string> &one = out.at(firstToken);
    EXPECT_NE(std::find(one.begin(), one.end(), "unknown command: hello\n"), one.end());
    EXPECT_NE(std::find(one.begin(), one.end(), "stored cat.jpg, 4 bytes, from 127.0.0.2\n"), one.end());
    EXPECT_EQ(std::find(one.begin(), one.end(), "unknown command: hi\n"), one.end()) << "the other's line";
    const std::string end = one.back();
    const std::string firstPort = firstLines.substr(firstLines.rfind(" port ") + 6);
    EXPECT_EQ(end.rfind("server: end of connection from 127.0.0.2 port " + firstPort.substr(0, firstPort.size() - 1) +
                            ": closed by the client, after ",
                        0),
              0U)
        << end;
    EXPECT_NE(end.find(" s, 1 upload stored, 1 refused\n"), std::string::npos) << end;
    for (const auto &[token, lines] : out) {
        if (token != firstToken) {
            EXPECT_EQ(lines.back().rfind("server: end of connection from 127.0.0.3 port ", 0), 0U);
            EXPECT_NE(lines.back().find(": quit, after "), std::string::npos) << lines.back();
            EXPECT_NE(lines.back().find(" s, 0 uploads stored, 0 refused\n"), std::string::npos) << lines.back();
        }
    }
    // The refusal on standard error carries the same token.
    ASSERT_EQ(err.count(firstToken), 1U) << server_.err().text();
    EXPECT_EQ(err.at(firstToken).front(), "upload refused: checksum 11 does not match size 1234, from 127.0.0.2\n");
    // The listener's own lines carry no token.
    EXPECT_EQ(server_.out().text().rfind("server: waiting for connections...\n", 0), 0U);
}

// Many connections at once, each sending a line as soon as it is greeted:
// each serving process's first lines are the ones about its connection,
// whoever greeted its client, and its others come after them.
TEST_F(ClientsInTheLog, AServingProcessesFirstLinesSayWhoConnected)
{
    constexpr int kClients = 24;
    std::vector<ts::Connection> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(greetedFrom("127.0.0." + std::to_string(10 + i)));
        clients.back().send("early\n");
    }
    for (ts::Connection &client : clients) {
        EXPECT_EQ(client.receiveExactly(proto::kUnknownCommandReply.size()), std::string(proto::kUnknownCommandReply));
    }
    for (int i = 0; i < 100 && lt::countIn(server_.out().text(), "unknown command: early\n") < kClients; ++i) {
        (void)server_.out().pump(100ms);
    }
    const auto out = byToken(server_.out().raw());
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kClients)) << server_.out().text();
    for (const auto &[token, lines] : out) {
        ASSERT_GE(lines.size(), 3U) << token;
        EXPECT_EQ(lines[0].rfind("server: got connection from 127.0.0.", 0), 0U) << token << lines[0];
        EXPECT_EQ(lines[1].rfind("server: connection from 127.0.0.", 0), 0U) << token << lines[1];
        EXPECT_EQ(lines[2], "unknown command: early\n") << token;
    }
}

// 64 serving processes write at once, to a pipe and to a regular file:
// every line arrives whole, none mixed with another's, each process's lines
// in the order it wrote them, and an upload's stored line after its other
// lines.
class ManyWriters : public ::testing::TestWithParam<bool> {};

TEST_P(ManyWriters, LinesStayWholeAndInTheirOrder)
{
    const bool toFile = GetParam();
    ts::TempDir dir;
    ts::TempDir logDir;
    const std::string file = logDir.file("server.log");
    ts::ServerProcess server(dir.path(), toFile ? file : "");
    constexpr int kWriters = 64;
    constexpr int kLines = 6;
    std::vector<ts::Connection> clients;
    for (int i = 0; i < kWriters; ++i) {
        // A block of its own each: no share runs out.
        clients.push_back(greetedFrom("127.0.1." + std::to_string(i + 1)));
    }
    // The pipe is read as the lines come, and holds a round of them should
    // the reader fall behind.
    std::atomic<bool> done{false};
    if (!toFile) {
        ASSERT_GE(::fcntl(server.out().fd_, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    }
    std::thread reader([&] {
        while (!toFile && !done.load()) {
            (void)server.out().pump(20ms);
        }
    });
    for (int line = 0; line < kLines; ++line) {
        // All send, then all are answered: the processes write at once.
        for (int i = 0; i < kWriters; ++i) {
            // "seq=N " and bytes that are escaped four times as long: lines
            // of about 4 KiB, each process's of its own byte.
            clients[static_cast<std::size_t>(i)].send("seq=" + std::to_string(line) + " " +
                                                      std::string(1010, static_cast<char>(0x80 + i)));
        }
        for (ts::Connection &client : clients) {
            EXPECT_EQ(client.receiveExactly(proto::kUnknownCommandReply.size()),
                      std::string(proto::kUnknownCommandReply));
        }
    }
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(ut::upload(clients[static_cast<std::size_t>(i)], "w" + std::to_string(i) + ".jpg", "data"), "ACKACK");
    }
    for (ts::Connection &client : clients) {
        client.close();
    }
    const auto logText = [&] { return toFile ? ts::readFile(file) : server.out().raw(); };
    const auto deadline = ts::Clock::now() + 20s;
    while (lt::countIn(toFile ? ts::readFile(file) : std::string{}, "server: end of connection from 127.0.1.") < kWriters &&
           toFile && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    done = true;
    reader.join();
    if (!toFile) {
        (void)server.out().waitForRaw("server: end of connection from 127.0.1." + std::to_string(kWriters) + " ");
        for (int i = 0; i < 200 && lt::countIn(server.out().raw(), "server: end of connection from 127.0.1.") < kWriters;
             ++i) {
            (void)server.out().pump(100ms);
        }
    }
    const std::string log = logText();
    // Lines the log could not take at once would be missing, never cut.
    const bool noneLost = lt::countIn(log, "server: the log could not take") == 0;
    const auto lines = byToken(log);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters));
    for (const auto &[token, own] : lines) {
        SCOPED_TRACE(token);
        int lastSeq = -1;
        std::string escape;
        std::vector<std::string> upload;
        for (const std::string &line : own) {
            ASSERT_EQ(line.back(), '\n');
            ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line";
            EXPECT_LE(token.size() + line.size(), server::kMaxLogLine);
            if (line.rfind("unknown command: ", 0) == 0) {
                std::string rest = line.substr(17, line.size() - 18);
                // A read may split what was sent: only a line's first part
                // has its number.
                if (rest.rfind("seq=", 0) == 0) {
                    const int seq = std::stoi(rest.substr(4));
                    EXPECT_GT(seq, lastSeq) << "in the order written";
                    lastSeq = seq;
                    rest.erase(0, rest.find(' ') + 1);
                }
                // The rest: one process's escape over and over, cut or not.
                if (rest.size() >= 4 && rest.compare(rest.size() - 4, 4, "\\...") == 0) {
                    rest.resize(rest.size() - 4);
                }
                if (escape.empty()) {
                    escape = rest.substr(0, 4);
                }
                ASSERT_EQ(rest.size() % 4, 0U) << rest;
                for (std::size_t at = 0; at < rest.size(); at += 4) {
                    ASSERT_EQ(rest.compare(at, 4, escape), 0) << "mixed at " << at;
                }
            } else if (line.rfind("server: ", 0) != 0) {
                upload.push_back(line);
            }
        }
        if (noneLost) {
            EXPECT_EQ(lastSeq, kLines - 1);
            ASSERT_EQ(upload.size(), 4U);
        }
        // What is there of the upload is in its order, the stored line last.
        const std::vector<std::string> starts = {"Getting metadata for image transmittion\n", "upload name: w",
                                                 "Imagetransmittion ended succesfully up!\n", "stored w"};
        std::size_t next = 0;
        for (const std::string &line : upload) {
            while (next < starts.size() && line.rfind(starts[next], 0) != 0) {
                ++next;
            }
            EXPECT_LT(next, starts.size()) << "out of order: " << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ToAPipeAndToAFile, ManyWriters, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "File" : "Pipe"; });

} // namespace
