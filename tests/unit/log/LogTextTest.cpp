#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "log/LogText.hpp"

using namespace std::string_literals;
using server::ClientTextAllowance;
using server::ClientTextVerdict;
using server::kClientTextAllowance;
using server::kMaxLogText;

namespace {

struct EscapeCase {
    const char *label;
    std::string bytes;
    std::string shown;
};

TEST(EscapeClientBytes, PrintableStaysEverythingElseIsSpeltOut)
{
    const EscapeCase cases[] = {
        {"a typed line", "hello\n"s, "hello"},
        {"no line end", "hello"s, "hello"},
        {"only the last newline is the line's end", "hello\n\n"s, "hello\\n"},
        {"a split line as the client forwards it", "hello\0there\0you\0"s, "hello\\0there\\0you\\0"},
        {"text after a NUL is shown too", "please\0quit\n"s, "please\\0quit"},
        {"every printable character", " !\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"s,
         " !\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"},
        {"backslash doubles", "a\\b\\n"s, "a\\\\b\\\\n"},
        {"tab", "a\tb"s, "a\\tb"},
        {"carriage return", "hello\r\n"s, "hello\\r"},
        {"lone carriage return rewinds no line", "ok\rFAKE"s, "ok\\rFAKE"},
        {"forged connection line",
         "\nserver: got connection from 203.0.113.9\n"s,
         "\\nserver: got connection from 203.0.113.9"},
        {"forged stored line in the middle", "x\nImagetransmittion ended succesfully up!\ny"s,
         "x\\nImagetransmittion ended succesfully up!\\ny"},
        {"ESC and a screen clear", "\x1b[2J\x1b[H"s, "\\x1b[2J\\x1b[H"},
        {"CSI as one byte", "\x9b" "31m"s, "\\x9b31m"},
        {"OSC title setting", "\x1b]0;owned\x07"s, "\\x1b]0;owned\\x07"},
        {"OSC ended by ESC backslash", "\x1b]2;t\x1b\\"s, "\\x1b]2;t\\x1b\\\\"},
        {"NUL alone", "\0"s, "\\0"},
        {"DEL", "\x7f"s, "\\x7f"},
        {"bytes from 0x80 up", "\x80\xc3\xa9\xff"s, "\\x80\\xc3\\xa9\\xff"},
        {"other controls", "\x01\x08\x0b\x0c\x1f"s, "\\x01\\x08\\x0b\\x0c\\x1f"},
        {"nothing", ""s, ""},
        {"only the line end", "\n"s, ""},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(server::escapeClientBytes(c.bytes), c.shown);
    }
}

// Every byte value: the result is printable ASCII, never a line end, and
// each byte is shown by itself or by an escape that starts with a backslash.
TEST(EscapeClientBytes, EveryByteValueBecomesPrintableText)
{
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        const std::string bytes(1, static_cast<char>(value));
        const std::string shown = server::escapeClientBytes(bytes + "x");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), 'x');
        for (const char c : shown) {
            EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << static_cast<int>(static_cast<unsigned char>(c));
        }
        const bool plain = value >= 0x20 && value <= 0x7E && value != '\\';
        if (plain) {
            EXPECT_EQ(shown, bytes + "x");
        } else {
            EXPECT_EQ(shown.front(), '\\');
            EXPECT_TRUE(shown.size() == 3 || shown.size() == 5) << shown;
        }
    }
}

TEST(ClientTextLine, IsTheLabelAndTheEscapedTextOnOneLine)
{
    EXPECT_EQ(server::clientTextLine(server::kUnknownLineLabel, "hello\n"s), "unknown command: hello\n");
    EXPECT_EQ(server::clientTextLine(server::kUploadNameLabel, "holiday.jpg"s), "upload name: holiday.jpg\n");
    EXPECT_EQ(server::clientTextLine(server::kUnknownLineLabel, "\n"s), "unknown command: \n");
    EXPECT_EQ(server::clientTextLine(server::kUnknownLineLabel,
                                     "\nserver: got connection from 203.0.113.9\n"s),
              "unknown command: \\nserver: got connection from 203.0.113.9\n");
    // The text a client cannot make look like the server's own line.
    EXPECT_EQ(server::clientTextLine(server::kUnknownLineLabel, "Imagetransmittion ended succesfully up!\n"s),
              "unknown command: Imagetransmittion ended succesfully up!\n");
}

// A whole receive buffer of the worst bytes is four times as long escaped;
// the line is cut to what one write to a pipe keeps whole with its prefix,
// after a whole
// escape, and says so.
TEST(ClientTextLine, TooLongTextIsCutAfterAWholeEscapeAndMarked)
{
    const std::string label{server::kUnknownLineLabel};
    const struct {
        const char *label;
        std::string bytes;
    } cases[] = {
        {"1024 bytes from 0x80 up", std::string(1024, '\xff')},
        {"1024 control bytes", std::string(1024, '\x01')},
        {"printable then escapes", std::string(4000, 'a') + std::string(100, '\x1b')},
        {"printable only, too long", std::string(5000, 'b')},
        {"one escape short of the room", std::string(kMaxLogText - label.size() - 4, 'c') + "\x01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string line = server::clientTextLine(label, c.bytes);
        EXPECT_LE(line.size(), kMaxLogText);
        EXPECT_EQ(line.rfind(label, 0), 0U);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        const std::string mark = std::string(server::kCutMark) + "\n";
        ASSERT_GE(line.size(), mark.size());
        EXPECT_EQ(line.substr(line.size() - mark.size()), mark);
        // What is shown is the start of the whole escaped text, cut between
        // escapes: never inside one.
        const std::string shown = line.substr(label.size(), line.size() - label.size() - mark.size());
        const std::string whole = server::escapeClientBytes(c.bytes);
        EXPECT_EQ(whole.rfind(shown, 0), 0U);
        EXPECT_GT(whole.size(), shown.size());
        EXPECT_GT(shown.size() + 4 + mark.size() + label.size(), kMaxLogText - 1) << "cut too early";
        std::size_t at = 0;
        while (at < shown.size()) {
            if (shown[at] != '\\') {
                ++at;
                continue;
            }
            ASSERT_LT(at + 1, shown.size()) << "a lone backslash at the cut";
            at += shown[at + 1] == 'x' ? 4 : 2;
        }
        EXPECT_EQ(at, shown.size()) << "an escape cut in half";
    }
}

TEST(ClientTextLine, TextThatJustFitsIsNotCut)
{
    const std::string label{server::kUnknownLineLabel};
    const std::size_t room = kMaxLogText - label.size() - 1;
    const std::string fits(room, 'f');
    EXPECT_EQ(server::clientTextLine(label, fits), label + fits + "\n");
    const std::string escapedFits = std::string(room - 4, 'g') + "\x02";
    EXPECT_EQ(server::clientTextLine(label, escapedFits), label + std::string(room - 4, 'g') + "\\x02\n");
    EXPECT_EQ(server::clientTextLine(label, escapedFits).size(), kMaxLogText);
    // One character more and it no longer fits.
    const std::string line = server::clientTextLine(label, fits + "f");
    EXPECT_EQ(line.size(), kMaxLogText);
    EXPECT_EQ(line.substr(line.size() - 5), "\\...\n");
}

TEST(AdmitClientText, ShowsUpToTheCapThenSaysSoOnceThenNothing)
{
    ClientTextAllowance allowance;
    constexpr std::size_t kLine = 1000;
    std::size_t shown = 0;
    while (shown + kLine <= kClientTextAllowance) {
        ASSERT_EQ(server::admitClientText(allowance, kLine), ClientTextVerdict::Show);
        shown += kLine;
    }
    EXPECT_EQ(allowance.used, shown);
    EXPECT_EQ(server::admitClientText(allowance, kLine), ClientTextVerdict::CapNotice);
    // Even a line that would still fit is not shown once the notice is out.
    EXPECT_EQ(server::admitClientText(allowance, 1), ClientTextVerdict::Hide);
    EXPECT_EQ(server::admitClientText(allowance, kLine), ClientTextVerdict::Hide);
    EXPECT_EQ(allowance.used, shown);
}

TEST(AdmitClientText, TheCapItselfIsReachableExactly)
{
    ClientTextAllowance allowance;
    EXPECT_EQ(server::admitClientText(allowance, kClientTextAllowance - 1), ClientTextVerdict::Show);
    EXPECT_EQ(server::admitClientText(allowance, 1), ClientTextVerdict::Show);
    EXPECT_EQ(allowance.used, kClientTextAllowance);
    EXPECT_EQ(server::admitClientText(allowance, 1), ClientTextVerdict::CapNotice);

    ClientTextAllowance empty;
    EXPECT_EQ(server::admitClientText(empty, kClientTextAllowance + 1), ClientTextVerdict::CapNotice);
    // Empty lines still count their newline and label: they are lines.
    ClientTextAllowance lines;
    std::size_t count = 0;
    while (server::admitClientText(lines, server::kUnknownLineLabel.size() + 1) == ClientTextVerdict::Show) {
        ++count;
        ASSERT_LE(count, kClientTextAllowance);
    }
    EXPECT_EQ(count, kClientTextAllowance / (server::kUnknownLineLabel.size() + 1));
}

TEST(CapNoticeLine, NamesTheAddressOnOneLine)
{
    EXPECT_EQ(server::capNoticeLine("203.0.113.9"),
              "further text from 203.0.113.9 is not shown: this connection reached the log's "
              "limit of 65536 bytes\n");
    EXPECT_EQ(server::capNoticeLine("2001:db8::1"),
              "further text from 2001:db8::1 is not shown: this connection reached the log's "
              "limit of 65536 bytes\n");
    // Whatever the address text holds, the notice stays one line.
    const std::string odd = server::capNoticeLine("a\nb\x1b");
    EXPECT_EQ(odd.find('\n'), odd.size() - 1);
    EXPECT_NE(odd.find("a\\nb\\x1b"), std::string::npos);
}

TEST(ServersOwnLines, KeepTheTextsOperatorsSearchFor)
{
    EXPECT_EQ(server::kQuitLines,
              "Server get quit sgnl. Closing Connection to client\nEnding connection.\n");
    EXPECT_EQ(server::kMetadataLine, "Getting metadata for image transmittion\n");
    EXPECT_EQ(server::kLessBytesLine, "less image bytes then expected\n");
    EXPECT_EQ(server::kStoredLine, "Imagetransmittion ended succesfully up!\n");
}

} // namespace

namespace {

// The lines that name a result and its client: a name with bytes no
// terminal should get is shown escaped, as every client byte is.
TEST(LogResultLine, NamesTheFileItsSizeAndTheClient)
{
    EXPECT_EQ(server::uploadResultLine(true, "holiday.jpg", 1234, "2001:db8::7"),
              "stored holiday.jpg, 1234 bytes, from 2001:db8::7\n");
    EXPECT_EQ(server::uploadResultLine(false, "a\nb\x1b.jpg", 0, "192.0.2.7"),
              "not stored a\\nb\\x1b.jpg, 0 bytes, from 192.0.2.7\n");
    EXPECT_EQ(server::fromClient("192.0.2.7"), ", from 192.0.2.7");
    EXPECT_EQ(server::closedConnectionLine("::1"), "server: closed connection from ::1\n");
}

} // namespace

namespace {

// The lines of a connection's start and end, as an operator matches them
// with a balancer's log: the address with its port, and the balancer's end
// of a relayed connection.
TEST(LogConnectionLines, NameTheClientWithItsPort)
{
    char line[256];
    const struct {
        const char *client;
        unsigned port;
        const char *balancer;
        unsigned balancerPort;
        const char *text;
    } cases[] = {
        {"192.0.2.7", 33770, "", 0, "server: connection from 192.0.2.7 port 33770\n"},
        {"2001:db8::7", 1, "", 0, "server: connection from 2001:db8::7 port 1\n"},
        {"203.0.113.9", 51234, "127.0.0.1", 40022,
         "server: connection from 203.0.113.9 port 51234, relayed by 127.0.0.1 port 40022\n"},
    };
    for (const auto &c : cases) {
        const std::size_t length =
            server::formatConnectionLine(line, sizeof line, c.client, c.port, c.balancer, c.balancerPort);
        EXPECT_EQ(std::string(line, length), c.text);
    }
    // Too little room: cut, still one line.
    const std::size_t length = server::formatConnectionLine(line, 30, "2001:db8:1:2:3:4:5:6", 65535);
    ASSERT_GT(length, 0U);
    EXPECT_LT(length, 30U);
    EXPECT_EQ(std::string(line, length).find('\n'), length - 1);
    const struct {
        const char *client;
        const char *how;
        std::int64_t milliseconds;
        int stored;
        int refused;
        const char *text;
    } ends[] = {
        {"192.0.2.7 port 33770", "quit", 12345, 1, 2,
         "server: end of connection from 192.0.2.7 port 33770: quit, after 12.345 s, 1 upload stored, 2 refused\n"},
        {"::1 port 9", "closed by the client", 7, 0, 0,
         "server: end of connection from ::1 port 9: closed by the client, after 0.007 s, 0 uploads stored, 0 "
         "refused\n"},
        {"::1 port 9", "quit", 3600000, 12, 0,
         "server: end of connection from ::1 port 9: quit, after 3600.000 s, 12 uploads stored, 0 refused\n"},
    };
    for (const auto &e : ends) {
        const std::size_t size =
            server::formatConnectionEndLine(line, sizeof line, e.client, e.how, e.milliseconds, e.stored, e.refused);
        EXPECT_EQ(std::string(line, size), e.text);
    }
    // Too little room: cut, never past it.
    EXPECT_EQ(server::formatConnectionEndLine(line, 10, "::1 port 9", "quit", 1, 0, 0), 9U);
}

// The token and the stamp fit the room the text leaves them.
TEST(LogPrefix, TokenAndStampFitTheirRoom)
{
    char token[server::kLogTokenSize];
    EXPECT_EQ(std::string(token, server::formatLogToken(token, 4242)), "[4242] ");
    // The largest process id Linux hands out.
    const std::size_t longest = server::formatLogToken(token, 4194304);
    EXPECT_EQ(std::string(token, longest), "[4194304] ");
    EXPECT_LE(longest + server::kLogTimestampSize, server::kLogPrefixRoom);
    char stamp[server::kLogTimestampSize + 1];
    for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{1798263787}}) {
        const std::size_t size = server::formatLogTimestamp(stamp, seconds, 123456789);
        EXPECT_EQ(std::string(stamp, size), server::logTimestamp(seconds, 123456789));
    }
}

} // namespace

namespace {

// A certificate's name stands beside the address as one word: what the
// lines put around it (a space, a comma, a colon, the end of the line) is
// spelt out inside it, so no name reads as another name or as more of the
// line, and the address and port keep their places.
TEST(CertificateName, StandsBesideTheAddressAsOneWord)
{
    const EscapeCase cases[] = {
        {"a plain name", "alice", "alice"},
        {"a host name", "uploader-3.example.org", "uploader-3.example.org"},
        {"a space", "Alice Smith", "Alice\\x20Smith"},
        {"what would pass for the port", "alice port 1", "alice\\x20port\\x201"},
        {"a comma and what would pass for a relay", "a, relayed by 10.0.0.1",
         "a\\x2c\\x20relayed\\x20by\\x2010.0.0.1"},
        {"a colon that would end the client", "a: quit", "a\\x3a\\x20quit"},
        {"a backslash, doubled", "a\\x20", "a\\\\x20"},
        {"a line end and a forged line", "a\nserver: got connection from 1.2.3.4", 
         "a\\nserver\\x3a\\x20got\\x20connection\\x20from\\x201.2.3.4"},
        {"UTF-8 and controls", "J\xc3\xb6rg\x1b[2J\t\0"s, "J\\xc3\\xb6rg\\x1b[2J\\t\\0"},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string word = server::certificateSource(c.bytes);
        EXPECT_EQ(word, "cert " + c.shown);
        EXPECT_EQ(server::clientName("192.0.2.7", c.bytes), "192.0.2.7 cert " + c.shown);
        EXPECT_EQ(server::certificateText(c.bytes), " cert " + c.shown);
        EXPECT_EQ(c.shown.find_first_of(" ,:\n\r"), std::string::npos) << c.shown;
        char line[2048];
        const std::size_t length = server::formatClient(line, sizeof line, "2001:db8::7", 5000, c.bytes);
        EXPECT_EQ(std::string(line, length), "2001:db8::7 cert " + c.shown + " port 5000");
    }
    // Without a name, nothing is added anywhere.
    EXPECT_EQ(server::clientName("192.0.2.7", ""), "192.0.2.7");
    EXPECT_EQ(server::certificateText(""), "");
    EXPECT_EQ(server::formatCertificate(nullptr, 0, ""), 0U);
}

// Every line that names a client names its certificate too, in one place.
TEST(CertificateName, EveryLineThatNamesTheClientNamesIt)
{
    EXPECT_EQ(server::uploadResultLine(true, "cat.jpg", 4, "192.0.2.7", "alice"),
              "stored cat.jpg, 4 bytes, from 192.0.2.7 cert alice\n");
    EXPECT_EQ(server::fromClient("2001:db8::7", "bob"), ", from 2001:db8::7 cert bob");
    EXPECT_EQ(server::closedConnectionLine("::1", "bob"), "server: closed connection from ::1 cert bob\n");
    EXPECT_EQ(server::capNoticeLine("192.0.2.7", "a b").rfind("further text from 192.0.2.7 cert a\\x20b is not shown", 0),
              0U);
    char line[2048];
    std::size_t length =
        server::formatConnectionLine(line, sizeof line, "203.0.113.9", 51234, "127.0.0.1", 40022, "alice");
    EXPECT_EQ(std::string(line, length),
              "server: connection from 203.0.113.9 cert alice port 51234, relayed by 127.0.0.1 port 40022\n");
    length = server::formatRefusedConnectionLine(line, sizeof line, {"203.0.113.9", 51234, "127.0.0.1", 40022, {}},
                                                 "the client gave no certificate (--require-client-certificate)");
    EXPECT_EQ(std::string(line, length), "server: refused connection from 203.0.113.9 port 51234, relayed by "
                                         "127.0.0.1 port 40022: the client gave no certificate "
                                         "(--require-client-certificate)\n");
    length = server::formatRefusedConnectionLine(line, sizeof line, {"198.51.100.9", 40100, {}, 0, {}},
                                                 "not from a trusted balancer");
    EXPECT_EQ(std::string(line, length), "server: refused connection from 198.51.100.9 port 40100: not from a "
                                         "trusted balancer\n");
    // Too little room: cut, still one line.
    length = server::formatRefusedConnectionLine(line, 40, {"198.51.100.9", 40100, {}, 0, {}}, "a long reason");
    EXPECT_EQ(length, 39U);
    EXPECT_EQ(std::string(line, length).find('\n'), length - 1);
}

// A name of the longest length a header may carry, every byte spelt out,
// fits its room; with less room it is cut after its last whole escape and
// the rest of the text still finds its room.
TEST(CertificateName, TheLongestFitsItsRoomAndACutNeverSplitsAnEscape)
{
    const std::string longest(256, ' ');
    EXPECT_EQ(server::formatCertificate(nullptr, 0, longest), server::kMaxCertificateText);
    char room[server::kMaxCertificateText + 1];
    EXPECT_EQ(server::formatCertificate(room, sizeof room, longest), server::kMaxCertificateText);
    char small[16];
    const std::size_t cut = server::formatCertificate(small, sizeof small, longest);
    EXPECT_EQ(std::string(small, cut), " cert \\x20\\x20");
    EXPECT_EQ(small[cut], '\0');
}

} // namespace
