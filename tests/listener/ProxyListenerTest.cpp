// The listener behind a balancer it trusts (--proxy-protocol-from): a
// connection from a trusted address begins with a PROXY header, read before
// the greeting and never past its end; the client it names is the one the
// log shows and the caps count. Loopback has many addresses (127.0.0.0/8),
// so one server meets trusted and untrusted peers: the balancer here is
// 127.0.0.2, the other loopback addresses are clients of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "ListenerSupport.hpp"
#include "ProxyHeaderBytes.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"
#include "session/Activity.hpp"

namespace {

using namespace listener_testing;
using namespace std::string_literals;
namespace ut = upload_testing;

const std::string kBalancer = "127.0.0.2";
const std::string kTrustBalancer = "--proxy-protocol-from=" + kBalancer;
const std::string kUnknownReply{proto::kUnknownCommandReply};
const std::string kGreeting{proto::kGreeting};

std::string connectionLine(const std::string &address) { return "server: got connection from " + address + "\n"; }

// A session whose greeting has been read.
ts::Connection greeted(const std::string &address, const std::optional<std::string> &source = std::nullopt)
{
    ts::Connection connection = connectTo(address, source);
    EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), proto::kGreeting) << address;
    return connection;
}
std::vector<std::string> sortedLines(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}
std::string droppedLine(const std::string &why) { return "server: dropped connection from " + kBalancer + ": " + why + "\n"; }

// ---- headers, byte for byte ----

std::string v1(const std::string &rest) { return "PROXY " + rest + "\r\n"; }

std::string bigEndian16(std::size_t value)
{
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string addressBytes(int family, const char *text)
{
    unsigned char bytes[16] = {};
    EXPECT_EQ(::inet_pton(family, text, bytes), 1) << text;
    return {reinterpret_cast<const char *>(bytes), family == AF_INET ? 4U : 16U};
}

// Source and destination addresses, then ports 40000 and 26386.
std::string inet4(const char *source) { return addressBytes(AF_INET, source) + addressBytes(AF_INET, "198.51.100.1") + bigEndian16(40000) + bigEndian16(26386); }
std::string inet6(const char *source) { return addressBytes(AF_INET6, source) + addressBytes(AF_INET6, "2001:db8::1") + bigEndian16(40000) + bigEndian16(26386); }

std::string tlv(unsigned char type, const std::string &value) { return static_cast<char>(type) + bigEndian16(value.size()) + value; }

constexpr unsigned char kLocal = 0x20;
constexpr unsigned char kProxy = 0x21;
constexpr unsigned char kUnspec = 0x00;
constexpr unsigned char kTcp4 = 0x11;
constexpr unsigned char kUdp4 = 0x12;
constexpr unsigned char kTcp6 = 0x21;

std::string v2(unsigned char versionAndCommand, unsigned char family, const std::string &block)
{
    return "\r\n\r\n\0\r\nQUIT\n"s + static_cast<char>(versionAndCommand) + static_cast<char>(family) +
           bigEndian16(block.size()) + block;
}

// ---- the server and its log ----

class ProxyListener : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &arguments = {kTrustBalancer})
    {
        server_.emplace(dir_.path(), log_, arguments);
    }
    [[nodiscard]] std::string log() const { return ts::clientEvents(ts::readFile(log_)); }
    // The log's lines after the start-up line.
    [[nodiscard]] std::string events() const { return log().substr(kWaitingLine.size()); }

    ts::TempDir dir_;
    ts::TempDir logDir_;
    const std::string log_ = logDir_.file("server.log");
    std::optional<ts::ServerProcess> server_;
};

// A line, answered as an unknown command, shows that the session reads the
// client's bytes from the first one after the header.
void expectServedSession(ts::Connection &connection, bool helloSentAlready)
{
    if (!helloSentAlready) {
        connection.send("hello\n");
    }
    EXPECT_EQ(connection.receiveExactly(kUnknownReply.size()), kUnknownReply);
}

struct HeaderCase {
    const char *label;
    std::string header;
    // The client the log names; empty: none (a health check).
    std::string logged;
};

// ---- every kind of header names its client ----

TEST_F(ProxyListener, EachHeaderNamesTheClientTheLogShows)
{
    start();
    const HeaderCase cases[] = {
        {"v1 TCP4", v1("TCP4 192.0.2.7 198.51.100.1 40000 26386"), "192.0.2.7"},
        {"v1 TCP6", v1("TCP6 2001:db8::7 2001:db8::1 40000 26386"), "2001:db8::7"},
        {"v1 TCP6, IPv4-mapped client", v1("TCP6 ::ffff:192.0.2.17 2001:db8::1 40000 26386"), "192.0.2.17"},
        {"v1 UNKNOWN", v1("UNKNOWN"), kBalancer},
        {"v1 UNKNOWN with addresses", v1("UNKNOWN 2001:db8::7 2001:db8::1 40000 26386"), kBalancer},
        {"v2 PROXY TCP4", v2(kProxy, kTcp4, inet4("192.0.2.8")), "192.0.2.8"},
        {"v2 PROXY TCP6", v2(kProxy, kTcp6, inet6("2001:db8::8")), "2001:db8::8"},
        {"v2 PROXY TCP6, IPv4-mapped client", v2(kProxy, kTcp6, inet6("::ffff:192.0.2.9")), "192.0.2.9"},
        {"v2 PROXY TCP4 with TLVs", v2(kProxy, kTcp4, inet4("192.0.2.10") + tlv(0x05, "id-1") + tlv(0x04, std::string(300, '\0'))),
         "192.0.2.10"},
        {"v2 PROXY UNSPEC", v2(kProxy, kUnspec, ""), kBalancer},
        {"v2 PROXY UDP4", v2(kProxy, kUdp4, inet4("192.0.2.11")), kBalancer},
        {"v2 LOCAL", v2(kLocal, kUnspec, ""), ""},
        {"v2 LOCAL with the check's addresses", v2(kLocal, kTcp4, inet4("127.0.0.2")), ""},
    };
    std::map<std::string, int> announced;
    int lines = 0;
    bool together = false;
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Every other case sends its first line with the header, in one
        // write: the session still gets it whole, the header none of it.
        together = !together;
        ts::Connection connection = connectTo("127.0.0.1", kBalancer);
        connection.send(together ? c.header + "hello\n" : c.header);
        EXPECT_EQ(connection.receiveExactly(kGreeting.size()), kGreeting);
        expectServedSession(connection, together);
        ++lines;
        int total = 0;
        if (!c.logged.empty()) {
            ++announced[c.logged];
        }
        connection.send("quit");
        EXPECT_TRUE(connection.waitClosed());
        // The connection line, if any, was handed to the log before the
        // greeting went; the log's writer takes it a moment later.
        EXPECT_TRUE(waitForInFile(log_, "unknown command: hello\n", lines)) << log();
        const std::string text = log();
        for (const auto &[address, count] : announced) {
            EXPECT_EQ(countIn(text, connectionLine(address)), count) << address << "\n" << text;
            total += count;
        }
        EXPECT_EQ(countIn(text, "server: got connection from "), total) << text;
        EXPECT_EQ(countIn(text, "unknown command: hello\n"), lines) << text;
    }
    // No byte of a header reached a session.
    EXPECT_EQ(log().find("unknown command: PROXY"), std::string::npos) << log();
    EXPECT_EQ(log().find("unknown command: \\r"), std::string::npos) << log();
    EXPECT_EQ(log().find("server: dropped"), std::string::npos) << log();
    EXPECT_EQ(server_->err().text(), "");
}

// Behind the balancer, what the log says of a client's uploads names the
// client the header carries, not the balancer.
TEST_F(ProxyListener, ResultsAndRefusalsNameTheClientTheHeaderCarries)
{
    start();
    ts::Connection connection = connectTo("127.0.0.1", kBalancer);
    connection.send(v1("TCP4 192.0.2.7 198.51.100.1 40000 26386"));
    EXPECT_EQ(connection.receiveExactly(kGreeting.size()), kGreeting);
    EXPECT_EQ(upload_testing::sendMetadata(connection, upload_testing::nameMessage("w.jpg"), 1234, 11).verdict,
              "RST");
    EXPECT_EQ(upload_testing::upload(connection, "cat.jpg", "meow"), "ACKACK");
    EXPECT_TRUE(server_->err().waitFor("upload refused: checksum 11 does not match size 1234, from 192.0.2.7\n"))
        << server_->err().text();
    EXPECT_TRUE(waitForInFile(log_, "stored cat.jpg, 4 bytes, from 192.0.2.7\n")) << log();
}

// ---- the caps count the client, not the balancer ----

TEST_F(ProxyListener, TheCapPerAddressCountsTheAddressTheHeaderCarries)
{
    start({kTrustBalancer, "--max-per-address=1"});
    auto through = [](const std::string &header) {
        ts::Connection connection = connectTo("127.0.0.1", kBalancer);
        connection.send(header);
        return connection;
    };
    // Two clients behind the one balancer: each has its share.
    ts::Connection first = through(v2(kProxy, kTcp4, inet4("192.0.2.1")));
    ts::Connection second = through(v1("TCP4 192.0.2.2 198.51.100.1 40001 26386"));
    EXPECT_EQ(first.receiveExactly(kGreeting.size()), kGreeting);
    EXPECT_EQ(second.receiveExactly(kGreeting.size()), kGreeting);
    // The first one's address again, through either version: busy.
    for (const std::string &again : {v1("TCP4 192.0.2.1 198.51.100.1 40002 26386"),
                                     v2(kProxy, kTcp6, inet6("::ffff:192.0.2.1"))}) {
        ts::Connection third = through(again);
        EXPECT_EQ(third.receiveUntilClosed(), std::string(server::kBusyLine));
        EXPECT_TRUE(third.closed());
    }
    EXPECT_TRUE(waitForInFile(log_, "server: busy: refused connection from 192.0.2.1: ")) << log();
    // The second refusal of the block within 10 s is told by the block's
    // next busy line, not by one of its own.
    EXPECT_EQ(countIn(log(), "server: busy: refused connection from 192.0.2.1: 1 connections from this address "
                             "(--max-per-address)\n"),
              1)
        << log();
    // The balancer's own health check, and a client of its own address
    // that is not the balancer, are neither of those clients.
    ts::Connection check = through(v2(kLocal, kUnspec, ""));
    EXPECT_EQ(check.receiveExactly(kGreeting.size()), kGreeting);
    ts::Connection direct = greeted("127.0.0.1");
    expectServedSession(first, false);
    expectServedSession(second, false);
    // The direct client's serving process writes its line as it starts,
    // which may be after its greeting came from the listener.
    EXPECT_TRUE(waitForInFile(log_, "server: got connection from ", 3)) << log();
    EXPECT_EQ(countIn(log(), "server: got connection from "), 3) << log();
    EXPECT_EQ(countIn(log(), "server: busy"), 1) << log();
}

// While connections wait for their headers they hold places of the cap on
// all connections; the log then names the balancer, the only address known.
TEST_F(ProxyListener, ConnectionsWaitingForTheirHeaderCountAgainstTheCapOnAll)
{
    // Any quiet session may yield, so a connection may wait for its header.
    start({kTrustBalancer, "--max-connections=2", "--yield-after=0"});
    // The session is of the direct newcomer's own address, so no room is
    // made for that newcomer: its address already holds the most places.
    ts::Connection served = connectTo("127.0.0.1", kBalancer);
    served.send(v2(kProxy, kTcp4, inet4("127.0.0.3")));
    EXPECT_EQ(served.receiveExactly(kGreeting.size()), kGreeting);
    ts::Connection waiting = connectTo("127.0.0.1", kBalancer);
    waiting.send("PROXY TCP4 192.0.2.22 ");
    // Both places are held: by a session and by a header on its way.
    ts::Connection refusedDirect = connectTo("127.0.0.1", "127.0.0.3");
    EXPECT_EQ(refusedDirect.receiveUntilClosed(), std::string(server::kBusyLine));
    // Through the balancer a connection may wait for its header, since the
    // block it names might be one to make room for; this one names the
    // session's own block, which already holds the most.
    ts::Connection refusedProxied = connectTo("127.0.0.1", kBalancer);
    refusedProxied.send(v2(kProxy, kTcp4, inet4("127.0.0.3")));
    EXPECT_EQ(refusedProxied.receiveUntilClosed(), std::string(server::kBusyLine));
    // The waiting one is still served once its header is in.
    waiting.send("198.51.100.1 40000 26386\r\n");
    EXPECT_EQ(waiting.receiveExactly(kGreeting.size()), kGreeting);
    expectServedSession(waiting, false);
    // The listener never waits for the log: its lines come a moment later.
    // The block's first busy refusal is told with its cap; the second,
    // within 10 s, is counted and told with the count once they have passed.
    EXPECT_TRUE(waitForInFile(log_, "server: busy: refused connection from 127.0.0.3: 2 connections at once "
                                    "(--max-connections)\n"))
        << log();
    EXPECT_TRUE(waitForInFile(log_, "server: busy: refused 1 more connections from 127.0.0.3 in the last ", 1,
                              20s))
        << log();
    EXPECT_EQ(countIn(log(), "server: busy: refused connection from 127.0.0.3: "), 1) << log();
    EXPECT_EQ(countIn(log(), connectionLine("192.0.2.22")), 1) << log();
}

// ---- no valid header: one line, closed, never served ----

enum class After { Nothing, Close, Reset };

struct BadHeaderCase {
    const char *label;
    std::string bytes;
    After after;
    std::string why; // the reason the line gives
};

TEST_F(ProxyListener, ATrustedConnectionWithoutAValidHeaderIsClosedWithOneLine)
{
    start();
    const std::string longUnknown = v1("UNKNOWN " + std::string(100, 'x'));
    const BadHeaderCase cases[] = {
        // What a client that reached the server around the balancer sends.
        {"a console line", "hello\n", After::Nothing, "not a PROXY protocol header"},
        {"quit", "quit", After::Nothing, "not a PROXY protocol header"},
        {"an upload's command word", "snd_metadata", After::Nothing, "not a PROXY protocol header"},
        {"a lower-case v1 word", "proxy TCP4 192.0.2.1 198.51.100.1 1 2\r\n", After::Nothing, "not a PROXY protocol header"},
        {"v1 ending in a bare LF", "PROXY TCP4 192.0.2.1 198.51.100.1 1 2\n", After::Nothing,
         "PROXY v1 line ends in a bare LF"},
        {"v1 with a bad address", v1("TCP4 192.0.2.256 198.51.100.1 1 2"), After::Nothing,
         "PROXY v1 line has a bad source address"},
        {"v1 longer than 107 bytes", longUnknown, After::Nothing, "PROXY v1 line longer than 107 bytes"},
        {"v1 of 200 bytes without an end", "PROXY UNKNOWN " + std::string(186, 'y'), After::Nothing,
         "PROXY v1 line longer than 107 bytes"},
        {"v2 of version 1", v2(0x11, kTcp4, inet4("192.0.2.1")), After::Nothing,
         "PROXY v2 header has a version other than 2"},
        {"v2 of an unknown family", v2(kProxy, 0x41, inet4("192.0.2.1")), After::Nothing,
         "PROXY v2 header has an unknown address family"},
        {"v2 too short for its addresses", v2(kProxy, kTcp6, inet4("192.0.2.1")), After::Nothing,
         "PROXY v2 header is too short for its addresses"},
        {"closed at once", "", After::Close, "closed before its PROXY header was complete"},
        {"closed within v1", "PROXY TCP4 192.0.", After::Close, "closed before its PROXY header was complete"},
        {"closed within v2", v2(kProxy, kTcp4, inet4("192.0.2.1")).substr(0, 20), After::Close,
         "closed before its PROXY header was complete"},
        {"reset within v1", "PROXY TCP6 2001:db8", After::Reset, "reading its PROXY header: Connection reset by peer"},
    };
    std::string expected;
    for (const BadHeaderCase &c : cases) {
        SCOPED_TRACE(c.label);
        ts::Connection connection = connectTo("127.0.0.1", kBalancer);
        if (!c.bytes.empty()) {
            connection.send(c.bytes);
        }
        if (c.after == After::Close) {
            connection.shutdownWrite();
        }
        if (c.after == After::Reset) {
            // Taken by the server first, so that the reset cuts a header
            // under way.
            EXPECT_TRUE(ts::waitUntilPeerHasRead(connection));
            connection.abort();
        } else {
            EXPECT_EQ(connection.receiveUntilClosed(), "") << "neither greeted nor busy";
            EXPECT_TRUE(connection.closed());
        }
        expected += droppedLine(c.why);
        EXPECT_TRUE(waitForInFile(log_, expected)) << log();
        EXPECT_EQ(events(), expected);
    }
    EXPECT_TRUE(ts::childrenOf(server_->process().pid()).empty()) << "no serving process for any of them";
    EXPECT_EQ(server_->err().text(), "");
}

// The deadline is for the whole header: neither silence nor a trickle of
// bytes that never completes it holds the connection past 10 seconds.
TEST_F(ProxyListener, AHeaderNotCompleteWithinTenSecondsIsDroppedWithOneLine)
{
    start();
    const auto begun = ts::Clock::now();
    ts::Connection silent = connectTo("127.0.0.1", kBalancer);
    ts::Connection trickling = connectTo("127.0.0.1", kBalancer);
    const std::string slowLine = "PROXY UNKNOWN " + std::string(90, 'z');
    std::size_t sent = 0;
    // Served while they wait, its process must hold neither of them open.
    ts::Connection session = greeted("127.0.0.1");
    // Well below the deadline both must still be open; by far above it both
    // must be gone.
    constexpr auto kStillWaitingUntil = 9s;
    constexpr auto kGoneBy = 30s;
    while (ts::Clock::now() - begun < kGoneBy && !(silent.closed() && trickling.closed())) {
        if (!trickling.closed() && sent < slowLine.size()) {
            (void)::send(trickling.fd(), slowLine.data() + sent, 1, MSG_NOSIGNAL);
            ++sent;
        }
        (void)silent.receiveSome(100ms);
        (void)trickling.receiveSome(100ms);
        if (ts::Clock::now() - begun < kStillWaitingUntil) {
            ASSERT_FALSE(silent.closed()) << "dropped before its deadline: " << log();
            ASSERT_FALSE(trickling.closed()) << "dropped before its deadline: " << log();
        }
    }
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(trickling.closed());
    EXPECT_LT(sent, slowLine.size()) << "the trickle outlasted the line it was sending";
    const std::string late = droppedLine("no complete PROXY header within 10 seconds");
    EXPECT_TRUE(waitForInFile(log_, late + late)) << log();
    EXPECT_EQ(events(), connectionLine("127.0.0.1") + late + late);
    expectServedSession(session, false);
}

// ---- reading never waits ----

// A header on its way, however slowly, holds up no other connection: the
// ones after it are served first, and it is served in its turn.
TEST_F(ProxyListener, AConnectionWaitingForItsHeaderHoldsUpNoOtherConnection)
{
    start();
    const std::string header = v1("TCP4 192.0.2.50 198.51.100.1 40000 26386");
    ts::Connection slow = connectTo("127.0.0.1", kBalancer);
    slow.send(header.substr(0, 20));
    ts::Connection direct = greeted("127.0.0.1");
    ts::Connection proxied = connectTo("127.0.0.1", kBalancer);
    proxied.send(v2(kProxy, kTcp4, inet4("192.0.2.51")));
    EXPECT_EQ(proxied.receiveExactly(kGreeting.size()), kGreeting);
    expectServedSession(direct, false);
    expectServedSession(proxied, false);
    // Not greeted while its header is short.
    EXPECT_EQ(slow.receiveSome(0ms), "");
    slow.send(header.substr(20));
    EXPECT_EQ(slow.receiveExactly(kGreeting.size()), kGreeting);
    expectServedSession(slow, false);
    // Each serving process writes its own connection line as it starts, so
    // the lines of processes started close together may come in either
    // order: the greetings above show the order they were served in.
    for (const char *client : {"127.0.0.1", "192.0.2.51", "192.0.2.50"}) {
        EXPECT_EQ(countIn(log(), connectionLine(client)), 1) << client << log();
    }
}

// Byte by byte, with pauses, both versions: the greeting comes only with
// the header's last byte, and the session that follows is whole.
TEST_F(ProxyListener, AHeaderSentByteByByteIsReadToItsEnd)
{
    start();
    const HeaderCase cases[] = {
        {"v1", v1("TCP6 2001:db8::31 2001:db8::1 40000 26386"), "2001:db8::31"},
        {"v2", v2(kProxy, kTcp4, inet4("192.0.2.32") + tlv(0x05, "id")), "192.0.2.32"},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.label);
        ts::Connection connection = connectTo("127.0.0.1", kBalancer);
        for (std::size_t i = 0; i + 1 < c.header.size(); ++i) {
            connection.send(c.header.substr(i, 1));
            std::this_thread::sleep_for(20ms);
            ASSERT_EQ(connection.receiveSome(0ms), "") << "answered after byte " << i;
        }
        connection.send(c.header.substr(c.header.size() - 1));
        EXPECT_EQ(connection.receiveExactly(kGreeting.size()), kGreeting);
        EXPECT_EQ(ut::upload(connection, std::string(c.label) + ".jpg", "image bytes"), "ACKACK");
        EXPECT_EQ(ts::readFile(dir_.file(std::string(c.label) + ".jpg")), "image bytes");
        EXPECT_EQ(countIn(log(), connectionLine(c.logged)), 1) << log();
    }
}

// ---- everyone else is served as always ----

// A connection from any other address is greeted at once, and a header it
// sends is a line like any other: an unknown command, in the log escaped.
TEST_F(ProxyListener, AHeaderFromAnUntrustedAddressIsAnOrdinaryLine)
{
    const struct {
        const char *label;
        std::vector<std::string> arguments;
        std::string from;
    } servers[] = {
        {"another loopback address", {kTrustBalancer}, "127.0.0.3"},
        {"the default one", {kTrustBalancer}, "127.0.0.1"},
        {"no balancer trusted at all", {}, kBalancer},
    };
    const struct {
        std::string header;
        std::string shown;
    } forged[] = {
        {v1("TCP4 6.6.6.6 198.51.100.1 1 2"), "unknown command: PROXY TCP4 6.6.6.6 198.51.100.1 1 2\\r\n"},
        {v2(kProxy, kTcp4, inet4("6.6.6.6")), "unknown command: \\r\\n\\r\\n\\0\\r\\nQUIT\\n!\\x11\\0\\x0c\\x06\\x06\\x06\\x06"},
    };
    for (const auto &s : servers) {
        SCOPED_TRACE(s.label);
        server_.reset();
        start(s.arguments);
        for (const auto &f : forged) {
            ts::Connection connection = connectTo("127.0.0.1", s.from);
            EXPECT_EQ(connection.receiveExactly(kGreeting.size()), kGreeting) << "greeted before it sent a byte";
            connection.send(f.header);
            EXPECT_EQ(connection.receiveExactly(kUnknownReply.size()), kUnknownReply);
            expectServedSession(connection, false);
            // The log's writer takes the line a moment after the reply went.
            EXPECT_TRUE(waitForInFile(log_, f.shown)) << log();
        }
        EXPECT_EQ(countIn(log(), connectionLine(s.from)), 2) << log();
        EXPECT_EQ(log().find("6.6.6.6\n"), std::string::npos) << log();
        EXPECT_EQ(log().find("server: dropped"), std::string::npos) << log();
    }
}

// Trust names addresses and networks of either family; an IPv4 balancer is
// the same whether named in dotted or in IPv4-mapped form.
TEST_F(ProxyListener, TrustGoesToTheNamedAddressesAndNetworksOnly)
{
    const struct {
        std::string option;
        std::vector<std::string> trusted;
        std::vector<std::string> untrusted;
    } cases[] = {
        {"127.0.0.2", {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}},
        {"127.0.0.0/30", {"127.0.0.2", "127.0.0.3"}, {"127.0.0.4"}},
        {"10.0.0.1,127.0.0.3", {"127.0.0.3"}, {"127.0.0.2"}},
        {"::ffff:127.0.0.2", {"127.0.0.2"}, {"127.0.0.3"}},
        {"::ffff:127.0.0.0/126", {"127.0.0.3"}, {"127.0.0.4"}},
        {"::1", {}, {"127.0.0.1"}},
    };
    const std::string header = v1("TCP4 192.0.2.99 198.51.100.1 40000 26386");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        server_.reset();
        start({"--proxy-protocol-from=" + c.option});
        for (const std::string &from : c.trusted) {
            ts::Connection connection = connectTo("127.0.0.1", from);
            connection.send(header + "hello\n");
            EXPECT_EQ(connection.receiveExactly(kGreeting.size()), kGreeting);
            expectServedSession(connection, true);
        }
        for (const std::string &from : c.untrusted) {
            ts::Connection connection = greeted("127.0.0.1", from);
            connection.send(header);
            EXPECT_EQ(connection.receiveExactly(kUnknownReply.size()), kUnknownReply) << from;
            EXPECT_TRUE(waitForInFile(log_, connectionLine(from))) << log();
        }
        EXPECT_EQ(countIn(log(), connectionLine("192.0.2.99")), static_cast<int>(c.trusted.size())) << log();
        // The reply may come before its line is in the log: the count is
        // waited for, then held to.
        const int echoed = static_cast<int>(c.untrusted.size());
        EXPECT_TRUE(echoed == 0 || waitForInFile(log_, "unknown command: PROXY TCP4 192.0.2.99", echoed)) << log();
        EXPECT_EQ(countIn(log(), "unknown command: PROXY TCP4 192.0.2.99"), echoed) << log();
    }
}

// A balancer reaching the server over IPv6, with clients of both families
// behind it; an IPv4 peer is then untrusted.
TEST_F(ProxyListener, ABalancerOnIpv6IsTrustedByItsIpv6Address)
{
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 on loopback here";
    }
    start({"--proxy-protocol-from=::1", "--max-per-address=1"});
    ts::Connection four = connectTo("::1");
    four.send(v1("TCP4 192.0.2.41 198.51.100.1 40000 26386"));
    EXPECT_EQ(four.receiveExactly(kGreeting.size()), kGreeting);
    ts::Connection six = connectTo("::1");
    six.send(v2(kProxy, kTcp6, inet6("2001:db8::42")));
    EXPECT_EQ(six.receiveExactly(kGreeting.size()), kGreeting);
    ts::Connection check = connectTo("::1");
    check.send(v2(kLocal, kUnspec, ""));
    EXPECT_EQ(check.receiveExactly(kGreeting.size()), kGreeting);
    ts::Connection direct = greeted("127.0.0.1");
    direct.send(v1("TCP4 192.0.2.43 198.51.100.1 40000 26386"));
    EXPECT_EQ(direct.receiveExactly(kUnknownReply.size()), kUnknownReply);
    ts::Connection noHeader = connectTo("::1");
    noHeader.send("hello\n");
    EXPECT_EQ(noHeader.receiveUntilClosed(), "");
    // The listener never waits for the log: its line comes a moment later.
    EXPECT_TRUE(waitForInFile(log_, "server: dropped connection from ::1: ")) << log();
    EXPECT_TRUE(waitForInFile(log_, "server: got connection from ", 3)) << log();
    // Each serving process writes its own lines as it starts, so those of
    // the three sessions may come in any order.
    EXPECT_EQ(sortedLines(events()),
              sortedLines(connectionLine("192.0.2.41") + connectionLine("2001:db8::42") + connectionLine("127.0.0.1") +
                          "unknown command: PROXY TCP4 192.0.2.43 198.51.100.1 40000 26386\\r\n" +
                          "server: dropped connection from ::1: not a PROXY protocol header\n"));
}

// A full server makes room behind the balancer too, by the blocks the
// headers name: the quietest connection of the largest gives way.
TEST_F(ProxyListener, AFullServerMakesRoomForTheBlockAHeaderNames)
{
    start({kTrustBalancer, "--max-connections=2", "--yield-after=0"});
    ts::Connection quiet = connectTo("127.0.0.1", kBalancer);
    quiet.send(v2(kProxy, kTcp4, inet4("192.0.2.51")));
    EXPECT_EQ(quiet.receiveExactly(kGreeting.size()), kGreeting);
    ts::Connection talking = connectTo("127.0.0.1", kBalancer);
    talking.send(v2(kProxy, kTcp4, inet4("192.0.2.51")));
    EXPECT_EQ(talking.receiveExactly(kGreeting.size()), kGreeting);
    // Each reply shows the server saw the line: the quiet one's last came
    // before the other's, by more than its clock can blur.
    expectServedSession(quiet, false);
    std::this_thread::sleep_for(20ms);
    expectServedSession(talking, false);
    ts::Connection newcomer = connectTo("127.0.0.1", kBalancer);
    newcomer.send(v2(kProxy, kTcp4, inet4("192.0.2.52")));
    EXPECT_EQ(newcomer.receiveExactly(kGreeting.size()), kGreeting);
    EXPECT_EQ(quiet.receiveUntilClosed(), std::string(server::kBusyLine));
    expectServedSession(newcomer, false);
    expectServedSession(talking, false);
    EXPECT_NE(waitForLineInFile(log_, "server: made room: ended the connection from 192.0.2.51, quiet for ",
                                " s, of 192.0.2.51 holding 2 places in 192.0.2.0/24 holding 2, for a connection "
                                "from 192.0.2.52\n"),
              "")
        << log();
}

// A full server may make room only once a header names its client, so a
// few of the balancer's connections wait beyond the cap for their header,
// while some session could yield: at most 16. Any more are told at once
// that the server is busy; those waiting are dropped at their deadline.
TEST_F(ProxyListener, AtMostSixteenWaitBeyondTheCapForTheirHeader)
{
    start({kTrustBalancer, "--max-connections=2", "--yield-after=0"});
    std::vector<ts::Connection> sessions;
    for (const char *client : {"192.0.2.71", "192.0.2.72"}) {
        sessions.push_back(connectTo("127.0.0.1", kBalancer));
        sessions.back().send(v2(kProxy, kTcp4, inet4(client)));
        EXPECT_EQ(sessions.back().receiveExactly(kGreeting.size()), kGreeting);
        expectServedSession(sessions.back(), false);
    }
    constexpr int kBeyond = 16;
    constexpr int kMore = 4;
    std::vector<ts::Connection> headerless;
    for (int i = 0; i < kBeyond + kMore; ++i) {
        headerless.push_back(connectTo("127.0.0.1", kBalancer));
    }
    int busy = 0;
    int dropped = 0;
    for (ts::Connection &connection : headerless) {
        // Past the header's deadline of 10 s, whatever the order.
        const std::string answer = connection.receiveUntilClosed(30s);
        EXPECT_TRUE(connection.closed());
        if (answer == std::string(server::kBusyLine)) {
            ++busy;
        } else {
            EXPECT_EQ(answer, "");
            ++dropped;
        }
    }
    EXPECT_EQ(dropped, kBeyond);
    EXPECT_EQ(busy, kMore);
    EXPECT_TRUE(waitForInFile(log_, droppedLine("no complete PROXY header within 10 seconds"), kBeyond)) << log();
    for (ts::Connection &session : sessions) {
        expectServedSession(session, false);
    }
}

// ---- long headers: capped, and the listener gives their memory back ----

// The listener's resident memory, in KiB, as the kernel counts it.
long residentKiB(pid_t pid)
{
    const std::string status = ts::readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST_F(ProxyListener, AVersion2HeaderPastTheCapIsDroppedAtOnceAndHoldsNoMemory)
{
    start({kTrustBalancer});
    const pid_t listener = server_->process().pid();
    greeted("127.0.0.1"); // the listener has forked once and is at its working size
    const long before = residentKiB(listener);
    ASSERT_GT(before, 0);
    // Unfinished headers that announce the protocol's largest length and
    // send half of it: each is dropped on its block, before its deadline.
    const std::string block = "\r\n\r\n\0\r\nQUIT\n"s + static_cast<char>(kProxy) + static_cast<char>(kTcp4) +
                              bigEndian16(65535);
    constexpr int kHeaders = 100;
    std::vector<ts::Connection> long_;
    for (int i = 0; i < kHeaders; ++i) {
        long_.push_back(connectTo("127.0.0.1", kBalancer));
        long_.back().send(block + inet4("192.0.2.60") + std::string(32000, '\0'));
    }
    const std::string dropped =
        "server: dropped connection from 127.0.0.2: PROXY v2 header longer than --proxy-header-max\n";
    EXPECT_TRUE(waitForInFile(log_, dropped, kHeaders)) << log();
    for (ts::Connection &connection : long_) {
        EXPECT_EQ(connection.receiveUntilClosed(), "");
    }
    // Kept, each would have held 64 KiB of the listener; 6 MiB in all.
    EXPECT_LT(residentKiB(listener) - before, 2048) << "KiB the listener grew by";

    // A header within the cap is served; with the cap raised, a long one too.
    ts::Connection within = connectTo("127.0.0.1", kBalancer);
    within.send(v2(kProxy, kTcp4, inet4("192.0.2.61") + tlv(0x04, std::string(4000, '\0'))));
    EXPECT_EQ(within.receiveExactly(kGreeting.size()), kGreeting);
    expectServedSession(within, false);
    server_.reset();
    start({kTrustBalancer, "--proxy-header-max=0"});
    ts::Connection longest = connectTo("127.0.0.1", kBalancer);
    longest.send(v2(kProxy, kTcp4, inet4("192.0.2.62") + tlv(0x04, std::string(65535 - 12 - 3, '\0'))));
    EXPECT_EQ(longest.receiveExactly(kGreeting.size()), kGreeting);
    expectServedSession(longest, false);
}

// Unfinished headers, each announcing the protocol's longest and sending
// most of it, hold about 64 KiB of the listener each while they wait; once
// their balancer drops them, the listener's memory comes back at once,
// while other connections, taken in between them, still wait for theirs.
TEST_F(ProxyListener, TheMemoryOfDroppedUnfinishedHeadersComesBackWhileOthersStillWait)
{
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator keeps what was freed in a quarantine of its own, and
    // gives nothing back when asked.
    GTEST_SKIP() << "the listener's memory is measured in the build without AddressSanitizer";
#endif
    start({kTrustBalancer, "--proxy-header-max=0"});
    const pid_t listener = server_->process().pid();
    greeted("127.0.0.1"); // the listener has forked once and is at its working size
    const long before = residentKiB(listener);
    ASSERT_GT(before, 0);
    const std::string block = "\r\n\r\n\0\r\nQUIT\n"s + static_cast<char>(kProxy) + static_cast<char>(kTcp4) +
                              bigEndian16(65535);
    constexpr int kHeaders = 100;
    constexpr long kHeldKiB = kHeaders * 60000L / 1024;
    // After every ten, one whose header has not even begun: it takes the
    // listener's heap between theirs.
    const auto firstWaiting = ts::Clock::now();
    std::vector<ts::Connection> unfinished;
    std::vector<ts::Connection> waiting;
    for (int i = 0; i < kHeaders; ++i) {
        unfinished.push_back(connectTo("127.0.0.1", kBalancer));
        unfinished.back().send(block + inet4("192.0.2.63") + std::string(60000, '\0'));
        if (i % 10 == 0) {
            waiting.push_back(connectTo("127.0.0.1", kBalancer));
        }
    }
    // Taken in by the listener: it holds them.
    const auto holdDeadline = ts::Clock::now() + 20s;
    while (residentKiB(listener) - before < kHeldKiB * 3 / 4 && ts::Clock::now() < holdDeadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(residentKiB(listener) - before, kHeldKiB * 3 / 4) << "KiB the listener grew by";
    unfinished.clear();
    EXPECT_TRUE(waitForInFile(log_, droppedLine("closed before its PROXY header was complete"), kHeaders)) << log();
    // Before the first waiting one's deadline of 10 s, while all still wait.
    const auto backDeadline = firstWaiting + 8s;
    while (residentKiB(listener) - before >= kHeldKiB / 4 && ts::Clock::now() < backDeadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(residentKiB(listener) - before, kHeldKiB / 4) << "KiB the listener still holds";
    EXPECT_EQ(countIn(log(), droppedLine("no complete PROXY header within 10 seconds")), 0)
        << "some no longer waited: " << log();
    // Each is served once its header is in.
    for (ts::Connection &connection : waiting) {
        connection.send(v1("TCP4 192.0.2.64 198.51.100.1 40000 26386"));
        EXPECT_EQ(connection.receiveExactly(kGreeting.size()), kGreeting);
        expectServedSession(connection, false);
    }
}

} // namespace

namespace {

// ---- a balancer that terminated TLS: the client's certificate ----

using proxy_bytes::sslTlv;

std::string verified(const char *client, const std::string &commonName)
{
    return proxy_bytes::proxyTcp4(client, sslTlv(0x07, 0, commonName));
}

unsigned localPort(const ts::Connection &connection)
{
    struct sockaddr_storage local{};
    socklen_t length = sizeof local;
    EXPECT_EQ(::getsockname(connection.fd(), reinterpret_cast<struct sockaddr *>(&local), &length), 0);
    return ntohs(reinterpret_cast<const struct sockaddr_in *>(&local)->sin_port);
}

std::string relayedBy(const ts::Connection &connection)
{
    return ", relayed by " + kBalancer + " port " + std::to_string(localPort(connection));
}

class ProxiedTls : public ProxyListener {
protected:
    [[nodiscard]] std::string whole() const { return ts::readFile(log_); }
};

// A client whose certificate the balancer verified is named with it on
// every line that names it, the name as one escaped word; the fixed line of
// the connection stays as it is. An unverified name is never taken.
TEST_F(ProxiedTls, AVerifiedCertificateNamesTheClientOnEveryLine)
{
    start();
    ts::Connection alice = connectTo("127.0.0.1", kBalancer);
    alice.send(verified("192.0.2.7", "alice"));
    EXPECT_EQ(alice.receiveExactly(kGreeting.size()), kGreeting);
    EXPECT_EQ(ut::sendMetadata(alice, ut::nameMessage("w.jpg"), 1234, 11).verdict, "RST");
    EXPECT_EQ(ut::upload(alice, "cat.jpg", "meow"), "ACKACK");
    alice.send("quit");
    EXPECT_TRUE(alice.waitClosed());
    EXPECT_TRUE(server_->err().waitFor("upload refused: checksum 11 does not match size 1234, from 192.0.2.7 "
                                       "cert alice\n"))
        << server_->err().text();
    EXPECT_TRUE(waitForInFile(log_, "server: end of connection from 192.0.2.7 cert alice port 40000: quit, after "))
        << whole();
    const std::string log = whole();
    EXPECT_NE(log.find("server: got connection from 192.0.2.7\n"), std::string::npos) << log;
    EXPECT_NE(log.find("server: connection from 192.0.2.7 cert alice port 40000" + relayedBy(alice) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stored cat.jpg, 4 bytes, from 192.0.2.7 cert alice\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 1 upload stored, 1 refused\n"), std::string::npos) << log;

    const struct {
        const char *label;
        std::string header;
        std::string named;
    } others[] = {
        {"a name of several words", verified("192.0.2.8", "Bob Smith: ops"), "192.0.2.8 cert Bob\\x20Smith\\x3a\\x20ops"},
        {"a name that did not verify", v2(kProxy, kTcp4, inet4("192.0.2.9") + sslTlv(0x07, 10, "carol")), "192.0.2.9"},
        {"TLS without a certificate", v2(kProxy, kTcp4, inet4("192.0.2.10") + sslTlv(0x01, 0, "")), "192.0.2.10"},
    };
    for (const auto &c : others) {
        SCOPED_TRACE(c.label);
        ts::Connection connection = connectTo("127.0.0.1", kBalancer);
        connection.send(c.header);
        EXPECT_EQ(connection.receiveExactly(kGreeting.size()), kGreeting);
        EXPECT_EQ(ut::upload(connection, "x.jpg", "x"), "ACKACK");
        const std::string line = "server: connection from " + c.named + " port 40000" + relayedBy(connection) + "\n";
        EXPECT_TRUE(waitForInFile(log_, line)) << whole();
        EXPECT_TRUE(waitForInFile(log_, "stored x.jpg, 1 bytes, from " + c.named + "\n")) << whole();
    }
    EXPECT_EQ(whole().find("carol"), std::string::npos) << whole();
}

// With --require-client-certificate only a client whose certificate the
// balancer verified is served, and the balancer's health check; every other
// connection is closed without a byte, with one line that says why, and no
// serving process is started for it.
TEST_F(ProxiedTls, RequiringACertificateServesOnlyTheClientsTheBalancerVouchesFor)
{
    start({kTrustBalancer, "--require-client-certificate"});
    const std::string why = " (--require-client-certificate)\n";
    const struct {
        const char *label;
        std::string from;
        std::string header;
        std::string line; // empty: served
    } cases[] = {
        {"a verified certificate", kBalancer, verified("192.0.2.7", "alice"), ""},
        {"verified, without a name", kBalancer, v2(kProxy, kTcp4, inet4("192.0.2.8") + sslTlv(0x07, 0, "")), ""},
        {"the balancer's health check", kBalancer, v2(kLocal, kUnspec, ""), ""},
        {"no SSL TLV", kBalancer, v2(kProxy, kTcp4, inet4("192.0.2.11")),
         "192.0.2.11 port 40000 RELAYED: the balancer's header says nothing of TLS"},
        {"version 1", kBalancer, v1("TCP4 192.0.2.12 198.51.100.1 40000 26386"),
         "192.0.2.12 port 40000 RELAYED: the balancer's header says nothing of TLS"},
        {"not over TLS", kBalancer, v2(kProxy, kTcp4, inet4("192.0.2.13") + sslTlv(0x00, 0, "")),
         "192.0.2.13 port 40000 RELAYED: the client did not come over TLS"},
        {"TLS without a certificate", kBalancer, v2(kProxy, kTcp4, inet4("192.0.2.14") + sslTlv(0x01, 0, "")),
         "192.0.2.14 port 40000 RELAYED: the client gave no certificate"},
        {"a certificate that did not verify", kBalancer,
         v2(kProxy, kTcp4, inet4("192.0.2.15") + sslTlv(0x07, 10, "mallory")),
         "192.0.2.15 port 40000 RELAYED: the client's certificate did not verify (verify result 10)"},
        {"a forged header from an untrusted address", "127.0.0.3", verified("192.0.2.16", "alice"),
         "127.0.0.3 port LOCAL: not from a trusted balancer"},
        {"a client around the balancer", "127.0.0.4", "", "127.0.0.4 port LOCAL: not from a trusted balancer"},
    };
    std::vector<ts::Connection> served;
    std::string expected;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ts::Connection connection = connectTo("127.0.0.1", c.from);
        if (!c.header.empty()) {
            connection.send(c.header);
        }
        if (c.line.empty()) {
            EXPECT_EQ(connection.receiveExactly(kGreeting.size()), kGreeting);
            expectServedSession(connection, false);
            served.push_back(std::move(connection));
            continue;
        }
        EXPECT_EQ(connection.receiveUntilClosed(), "") << "neither greeted nor told it is busy";
        EXPECT_TRUE(connection.closed());
        std::string line = c.line;
        const std::string port = std::to_string(localPort(connection));
        if (const std::size_t at = line.find(" RELAYED"); at != std::string::npos) {
            line.replace(at, 8, relayedBy(connection));
        }
        if (const std::size_t at = line.find("LOCAL"); at != std::string::npos) {
            line.replace(at, 5, port);
        }
        expected = "server: refused connection from " + line + why;
        EXPECT_TRUE(waitForInFile(log_, expected)) << whole();
        EXPECT_EQ(countIn(whole(), expected), 1) << whole();
    }
    EXPECT_EQ(countIn(whole(), "server: refused connection from "), 7) << whole();
    EXPECT_EQ(countIn(whole(), "server: got connection from "), 2) << "the health check has none: " << whole();
    EXPECT_EQ(ts::childrenOf(server_->process().pid()).size(), served.size())
        << "a serving process for each one served, none for the others";
    EXPECT_EQ(server_->err().text(), "");
}

// Behind TLS the places are the certificate's: a client with a name is one
// source wherever it comes from, and its name shares no count with any
// address, not even its own.
TEST_F(ProxiedTls, PlacesBehindTlsAreCountedPerCertificateName)
{
    start({kTrustBalancer, "--max-per-address=1"});
    const auto through = [](const std::string &header) {
        ts::Connection connection = connectTo("127.0.0.1", kBalancer);
        connection.send(header);
        return connection;
    };
    ts::Connection alice = through(verified("192.0.2.1", "alice"));
    EXPECT_EQ(alice.receiveExactly(kGreeting.size()), kGreeting);
    // Her name again, from another address: busy.
    ts::Connection again = through(verified("192.0.2.2", "alice"));
    EXPECT_EQ(again.receiveUntilClosed(), std::string(server::kBusyLine));
    // Another name from her address, and her address without a name: each
    // has its own place.
    ts::Connection bob = through(verified("192.0.2.1", "bob"));
    EXPECT_EQ(bob.receiveExactly(kGreeting.size()), kGreeting);
    ts::Connection plain = through(v2(kProxy, kTcp4, inet4("192.0.2.1")));
    EXPECT_EQ(plain.receiveExactly(kGreeting.size()), kGreeting);
    ts::Connection plainAgain = through(v2(kProxy, kTcp4, inet4("192.0.2.1")));
    EXPECT_EQ(plainAgain.receiveUntilClosed(), std::string(server::kBusyLine));
    EXPECT_TRUE(waitForInFile(log_, "server: busy: refused connection from 192.0.2.2 cert alice: 1 connections "
                                    "with this certificate (--max-per-address)\n"))
        << whole();
    EXPECT_TRUE(waitForInFile(log_, "server: busy: refused connection from 192.0.2.1: 1 connections from this "
                                    "address (--max-per-address)\n"))
        << whole();
    for (ts::Connection *session : {&alice, &bob, &plain}) {
        expectServedSession(*session, false);
    }
    // Her place ends: her name is served again, from anywhere.
    alice.send("quit");
    EXPECT_TRUE(alice.waitClosed());
    EXPECT_TRUE(waitForInFile(log_, "server: end of connection from 192.0.2.1 cert alice port 40000: quit")) << whole();
    const auto deadline = ts::Clock::now() + 20s;
    for (;;) {
        ts::Connection back = through(verified("192.0.2.3", "alice"));
        const std::string answer = back.receiveExactly(kGreeting.size());
        if (answer == kGreeting) {
            break;
        }
        // Refused only while the listener has not yet seen her process end.
        ASSERT_EQ(answer + back.receiveUntilClosed(), std::string(server::kBusyLine));
        ASSERT_LT(ts::Clock::now(), deadline) << whole();
        std::this_thread::sleep_for(50ms);
    }
}

} // namespace
