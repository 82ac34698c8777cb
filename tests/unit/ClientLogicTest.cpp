#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ClientLogic.hpp"
#include "HeapChunk.hpp"

using namespace std::string_literals;
using unit_support::HeapChunk;

namespace {

using Token = std::optional<std::string>;

// The expected bytes are written out beside the tokens because splitting works in place: a
// delimiter that ends a token becomes a NUL. An absent token is nullopt, which differs from an
// empty one.
struct SplitCase {
    const char *what;
    std::string chunk;
    std::string after; // the chunk's bytes once split
    Token command;
    Token base;
    Token extension;
};

// The ASSERT returns from this helper only, so after a mismatch in one token the caller still
// checks the others. It also keeps an empty `expected` from being dereferenced below.
void expectToken(const HeapChunk &chunk, const std::optional<std::string_view> &got,
                 const Token &expected, const char *which)
{
    SCOPED_TRACE(which);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
        EXPECT_EQ(std::string(*got), *expected);
        // A string_view owns nothing, so equal text is not enough: the token must also lie within
        // the chunk it was split from.
        EXPECT_TRUE(chunk.holds(*got));
    }
}

TEST(SplitLine, TokenizerTable)
{
    // These inputs fill 1024 bytes exactly and have no newline, so only the length marks their
    // end. In `tail`, 6 bytes of "image " plus 1014 letters plus 4 of ".jpg" make 1024; the
    // extension is then the last three bytes, with nothing after them.
    const std::string full(1024, 'a');
    const std::string tail = "image " + std::string(1024 - 6 - 4, 'b') + ".jpg";
    const std::string endsWithSpace = std::string(1023, 'c') + " ";
    const std::string endsWithDot = "image " + std::string(1024 - 7, 'd') + ".";
    // The delimiters are sought in order: a space ends the command, a dot the base, a newline the
    // extension. A newline is therefore replaced only once an extension has begun: "image cat\n"
    // has no dot and keeps it in the base as "cat\n". Skipped leading dots stay in the bytes, but
    // the base starts after them.
    const SplitCase cases[] = {
        {"three tokens", "hello there.you\n"s, "hello\0there\0you\0"s, "hello", "there", "you"},
        {"no space: unchanged", "hello\n"s, "hello\n"s, "hello\n", std::nullopt, std::nullopt},
        {"leading spaces skipped", "   image cat.jpg\n"s, "   image\0cat\0jpg\0"s, "image", "cat",
         "jpg"},
        {"extension runs to the newline", "image a.b.c\n"s, "image\0a\0b.c\0"s, "image", "a",
         "b.c"},
        {"second space stays in the base", "image  cat.jpg\n"s, "image\0 cat\0jpg\0"s, "image",
         " cat", "jpg"},
        {"leading dots of the base skipped", "image ..cat.jpg\n"s, "image\0..cat\0jpg\0"s,
         "image", "cat", "jpg"},
        {"only the command", "image\n"s, "image\n"s, "image\n", std::nullopt, std::nullopt},
        {"no dot: base to the end", "image cat\n"s, "image\0cat\n"s, "image", "cat\n",
         std::nullopt},
        {"nothing after the dot but the newline", "image cat.\n"s, "image\0cat\0\n"s, "image",
         "cat", std::nullopt},
        {"no newline: extension to the end", "image cat.jpg"s, "image\0cat\0jpg"s, "image", "cat",
         "jpg"},
        {"piped lines are one chunk", "hello\nimage cat.jpg\n"s, "hello\nimage\0cat\0jpg\0"s,
         "hello\nimage", "cat", "jpg"},
        {"please quit", "please quit\n"s, "please\0quit\n"s, "please", "quit\n", std::nullopt},
        {"spaces only", "   "s, "   "s, std::nullopt, std::nullopt, std::nullopt},
        {"empty chunk", ""s, ""s, std::nullopt, std::nullopt, std::nullopt},
        {"embedded NUL ends the text", "hello\0there.you\n"s, "hello\0there.you\n"s, "hello",
         std::nullopt, std::nullopt},
        {"bytes after the NUL untouched", "image cat\0.jpg x\n"s, "image\0cat\0.jpg x\n"s, "image",
         "cat", std::nullopt},
        {"1024 bytes, no delimiter", full, full, full, std::nullopt, std::nullopt},
        {"1024 bytes ending in the extension", tail,
         "image\0"s + std::string(1024 - 10, 'b') + "\0jpg"s, "image", std::string(1014, 'b'),
         "jpg"},
        {"1024 bytes ending in a space", endsWithSpace, std::string(1023, 'c') + "\0"s,
         std::string(1023, 'c'), std::nullopt, std::nullopt},
        {"1024 bytes ending in a dot", endsWithDot,
         "image\0"s + std::string(1024 - 7, 'd') + "\0"s, "image", std::string(1017, 'd'),
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Splitting overwrites bytes and never adds or removes any. This also guards the table:
        // without the `s` suffix, "image\0cat\0jpg\0" would become a string of 5 bytes instead of
        // 14.
        ASSERT_EQ(c.after.size(), c.chunk.size());
        // Exactly as long as the bytes read, so an overrun is caught.
        HeapChunk chunk(c.chunk);
        const client::LineTokens tokens = client::splitLine(chunk.data(), chunk.size());
        // The whole chunk is compared, including what follows a NUL, so a stray write past the end
        // of the text fails even when the tokens are right.
        EXPECT_EQ(chunk.bytes(), c.after);
        expectToken(chunk, tokens.command, c.command, "command");
        expectToken(chunk, tokens.base, c.base, "base");
        expectToken(chunk, tokens.extension, c.extension, "extension");
    }
}

// `hasSlash` defaults to false, so only rows about directory parts need to set it. The three flags
// are separate from `name`, which is filled in even when one of them is set.
struct NameCase {
    const char *what;
    std::string answer;
    std::string_view filetype;
    std::string name;
    bool isDefault;
    bool tooLong;
    bool hasSlash = false;
};

TEST(ChooseUploadName, AnswerTable)
{
    // The limit applies to the finished name: 25 letters plus ".jpg" make 29 characters and fit,
    // 26 make 30 and are too long. A name over the limit or with a slash comes back whole with its
    // flag set, neither cut nor replaced by the default. The default is for answers without usable
    // text: a lone byte, only newlines, or a NUL in front.
    const NameCase cases[] = {
        {"empty line", "\n"s, ".jpg", "image.jpg", true, false},
        {"a single byte is not looked at", "x"s, ".jpg", "image.jpg", true, false},
        {"typed name", "holiday\n"s, ".jpg", "holiday.jpg", false, false},
        {"other extension", "holiday\n"s, ".png", "holiday.png", false, false},
        {"no newline at the end of input", "holiday"s, ".jpg", "holiday.jpg", false, false},
        {"leading newlines skipped", "\n\nholiday\n"s, ".jpg", "holiday.jpg", false, false},
        {"only the first line", "first\nsecond\n"s, ".jpg", "first.jpg", false, false},
        {"only newlines", "\n\n\n"s, ".jpg", "image.jpg", true, false},
        {"spaces are kept", "my cat\n"s, ".jpg", "my cat.jpg", false, false},
        {"text ends at a NUL", "ab\0cd\n"s, ".jpg", "ab.jpg", false, false},
        {"NUL first", "\0abc\n"s, ".jpg", "image.jpg", true, false},
        {"29 characters fit", std::string(25, 'n') + "\n", ".jpg", std::string(25, 'n') + ".jpg",
         false, false},
        {"30 characters are too long", std::string(26, 'n') + "\n", ".jpg",
         std::string(26, 'n') + ".jpg", false, true},
        {"1024 bytes without newline", std::string(1024, 'n'), ".jpg",
         std::string(1024, 'n') + ".jpg", false, true},
        {"a directory part", "pics/cat\n"s, ".jpg", "pics/cat.jpg", false, false, true},
        {"only a slash", "/\n"s, ".jpg", "/.jpg", false, false, true},
        {"a dot is no directory", "../cat\n"s, ".jpg", "../cat.jpg", false, false, true},
        {"a backslash is no slash", "a\\b\n"s, ".jpg", "a\\b.jpg", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The length passed on counts the bytes after a NUL too, so in "ab\0cd\n" the function
        // itself has to stop at the NUL.
        HeapChunk answer(c.answer);
        const client::UploadName got =
            client::chooseUploadName(answer.data(), answer.size(), c.filetype);
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.isDefault, c.isDefault);
        EXPECT_EQ(got.tooLong, c.tooLong);
        EXPECT_EQ(got.hasSlash, c.hasSlash);
    }
}

// `end` is the offset just past the verdict found, so the bytes from there on are still unread by
// the search; with no verdict it is 0.
struct VerdictCase {
    const char *what;
    std::string chunk;
    client::Verdict verdict;
    std::size_t end;
};

TEST(FindVerdict, AckWinsThenRstAndTheRestIsKept)
{
    // In "ACKACK" the first accept ends at 3 and leaves the second for another search. In "RSTACK"
    // the accept wins and `end` is 6, so the reject before it counts as consumed. In "xxACKyy" it
    // is 2 + 3 = 5, which leaves "yy". A partial "AC" gives None and 0, so no byte of it is used
    // up.
    const VerdictCase cases[] = {
        {"accept", "ACK"s, client::Verdict::Ack, 3},
        {"reject", "RST"s, client::Verdict::Rst, 3},
        {"both verdicts of an empty image in one read", "ACKACK"s, client::Verdict::Ack, 3},
        {"accept then reject in one read", "ACKRST"s, client::Verdict::Ack, 3},
        {"accept anywhere wins over an earlier reject", "RSTACK"s, client::Verdict::Ack, 6},
        {"inside other text", "xxACKyy"s, client::Verdict::Ack, 5},
        {"a receipt is no verdict", "Server: Metadata succesfully recv!: 10\n"s,
         client::Verdict::None, 0},
        {"after the NUL it is not there", "ab\0ACK"s, client::Verdict::None, 0},
        {"cut off by the bytes read", "AC"s, client::Verdict::None, 0},
        {"empty", ""s, client::Verdict::None, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk chunk(c.chunk);
        const client::FoundVerdict found = client::findVerdict(chunk.data(), chunk.size());
        EXPECT_EQ(found.verdict, c.verdict);
        EXPECT_EQ(found.end, c.end);
    }
}

// The path is expected as typed, dots included, while the extension comes from the part after the
// last slash; the two can therefore overlap, as "cat.jpg" and "jpg" do.
struct ImageLineCase {
    const char *what;
    std::string line;
    Token path;
    Token extension;
};

TEST(ParseImageLine, OpensThePathAsTypedAndSplitsOnlyTheFileName)
{
    // The dot that counts is the first one in the file name after its leading dots: "a.b.c" gives
    // "b.c", and ".hidden" has none left. In "my.pics/cat" the only dot stands before the slash,
    // so there is no extension. The command word itself is not checked, as the "myimage" row
    // shows.
    const ImageLineCase cases[] = {
        {"plain", "image cat.jpg\n"s, "cat.jpg", "jpg"},
        {"no newline", "image cat.jpg"s, "cat.jpg", "jpg"},
        {"leading ./ kept", "image ./cat.png\n"s, "./cat.png", "png"},
        {"leading ../ kept", "image ../pics/cat.png\n"s, "../pics/cat.png", "png"},
        {"dot in a directory name", "image my.pics/cat.png\n"s, "my.pics/cat.png", "png"},
        {"absolute path", "image /tmp/x/cat.gif\n"s, "/tmp/x/cat.gif", "gif"},
        {"extension after the first dot", "image a.b.c\n"s, "a.b.c", "b.c"},
        {"leading dots of the name skipped", "image ..cat.jpg\n"s, "..cat.jpg", "jpg"},
        {"hidden file without extension", "image .hidden\n"s, ".hidden", std::nullopt},
        {"second space starts the path", "image  cat.jpg\n"s, " cat.jpg", "jpg"},
        {"spaces inside the path kept", "image my cat.jpg\n"s, "my cat.jpg", "jpg"},
        {"leading spaces before the command", "   image cat.jpg\n"s, "cat.jpg", "jpg"},
        {"any first word", "myimage cat.jpg\n"s, "cat.jpg", "jpg"},
        {"no extension", "image cat\n"s, "cat", std::nullopt},
        {"dot only in the directory", "image my.pics/cat\n"s, "my.pics/cat", std::nullopt},
        {"nothing after the dot", "image cat.\n"s, "cat.", std::nullopt},
        {"a directory", "image pics/\n"s, "pics/", std::nullopt},
        {"only the command", "image\n"s, std::nullopt, std::nullopt},
        {"only the command and a space", "image \n"s, std::nullopt, std::nullopt},
        {"spaces only", "   "s, std::nullopt, std::nullopt},
        {"empty", ""s, std::nullopt, std::nullopt},
        {"text ends at a NUL", "image cat\0.jpg\n"s, "cat", std::nullopt},
        {"1024 bytes, cut before the newline", "image " + std::string(1014, 'p') + ".jpg",
         std::string(1014, 'p') + ".jpg", "jpg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk chunk(c.line);
        const client::ImageRequest request = client::parseImageLine(chunk.data(), chunk.size());
        EXPECT_EQ(chunk.bytes(), c.line) << "the line is read, not changed";
        // Both tokens must point into the line. They can share its bytes because, unlike
        // splitLine, this parser writes no NUL between them.
        expectToken(chunk, request.path, c.path, "path");
        expectToken(chunk, request.extension, c.extension, "extension");
    }
}

// A length of 0 means that more input is needed while `atEnd` is false, and that nothing is left
// when it is true. A piece with `endsLine` false is either part of a longer line or the unfinished
// last one.
struct PieceCase {
    const char *what;
    std::string input;
    bool atEnd;
    std::size_t length;
    bool endsLine;
};

TEST(ConsolePieces, OneLineAtATimeAndLongLinesInPieces)
{
    // A piece holds at most 1024 bytes, newline included: 1023 letters and a newline are one
    // complete line. With 1024 letters the piece is full before the newline, which stays behind
    // for the next call, so `endsLine` is false.
    const PieceCase cases[] = {
        {"one line", "hello\n"s, false, 6, true},
        {"the first of several", "image a.jpg\nholiday\nquit\n"s, false, 12, true},
        {"an empty line", "\nrest\n"s, false, 1, true},
        {"no newline yet: more input needed", "hell"s, false, 0, false},
        {"no newline at the end of input", "quit"s, true, 4, false},
        {"nothing at the end of input", ""s, true, 0, false},
        {"1023 bytes and the newline", std::string(1023, 'a') + "\n", false, 1024, true},
        {"1024 bytes without newline: a piece", std::string(1024, 'a'), false, 1024, false},
        {"a longer line: its first piece", std::string(2000, 'a') + "\n", false, 1024, false},
        {"newline just past the piece", std::string(1024, 'a') + "\n", false, 1024, false},
        {"a NUL is no line end", "a\0b\nc"s, false, 4, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk input(c.input);
        // Without a newline the answer hangs on `atEnd`: "hell" gives 0 while more may follow,
        // "quit" gives all 4 bytes because nothing else can complete it.
        const client::ConsolePiece piece = client::nextConsolePiece(input.data(), input.size(), c.atEnd);
        EXPECT_EQ(piece.length, c.length);
        EXPECT_EQ(piece.endsLine, c.endsLine);
    }
}

struct CarriageReturnCase {
    const char *what;
    std::string piece;
    std::string after;
};

TEST(ConsolePieces, CarriageReturnBeforeTheNewlineIsDropped)
{
    // Exactly one carriage return goes, and only directly before a final newline: "a\r\r\n" keeps
    // its first. A piece that stops at "\r" is left alone.
    const CarriageReturnCase cases[] = {
        {"Windows line end", "holiday\r\n"s, "holiday\n"s},
        {"empty Windows line", "\r\n"s, "\n"s},
        {"only the last one", "a\r\r\n"s, "a\r\n"s},
        {"inside the line kept", "a\rb\n"s, "a\rb\n"s},
        {"without a newline kept", "quit\r"s, "quit\r"s},
        {"plain line unchanged", "hello\n"s, "hello\n"s},
        {"a lone newline", "\n"s, "\n"s},
        {"empty", ""s, ""s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk piece(c.piece);
        const std::size_t length = client::dropCarriageReturn(piece.data(), piece.size());
        // The buffer keeps its size and the function returns the new length, so leftover bytes are
        // cut off before comparing: "holiday\r\n" is 9 bytes and gives 8.
        EXPECT_EQ(piece.bytes().substr(0, length), c.after);
    }
}

struct ArgumentsCase {
    const char *what;
    std::vector<const char *> argv;
    client::Invocation what_;
    std::string host;
    std::vector<std::string> files;
    std::string name;
    std::string fault = "";
};

TEST(ParseArguments, OptionsHostAndFiles)
{
    const ArgumentsCase cases[] = {
        {"a host name", {"client", "localhost"}, client::Invocation::Connect, "localhost", {}, ""},
        {"an IPv6 literal", {"client", "::1"}, client::Invocation::Connect, "::1", {}, ""},
        {"an IPv6 literal in brackets", {"client", "[::1]"}, client::Invocation::Connect, "::1", {}, ""},
        {"help", {"client", "--help"}, client::Invocation::Help, "", {}, ""},
        {"short help", {"client", "-h"}, client::Invocation::Help, "", {}, ""},
        {"version", {"client", "--version"}, client::Invocation::Version, "", {}, ""},
        {"short version", {"client", "-V"}, client::Invocation::Version, "", {}, ""},
        {"help beside a host", {"client", "--help", "localhost"}, client::Invocation::Help, "", {}, ""},
        {"help beside a wrong option", {"client", "-x", "-h"}, client::Invocation::Help, "", {}, ""},
        {"a host and files", {"client", "localhost", "a.jpg", "b/c.png"}, client::Invocation::Connect, "localhost",
         {"a.jpg", "b/c.png"}, ""},
        {"a name for one file", {"client", "--name=holiday", "localhost", "a.jpg"}, client::Invocation::Connect,
         "localhost", {"a.jpg"}, "holiday"},
        {"options after the host", {"client", "localhost", "a.jpg", "--name=x"}, client::Invocation::Connect,
         "localhost", {"a.jpg"}, "x"},
        {"a file that looks like an option", {"client", "localhost", "--", "-x.jpg"}, client::Invocation::Connect,
         "localhost", {"-x.jpg"}, ""},
        {"short options together", {"client", "-hV"}, client::Invocation::Help, "", {}, ""},
        {"no argument", {"client"}, client::Invocation::Wrong, "", {}, "", "no HOST given"},
        {"only the end of options", {"client", "--"}, client::Invocation::Wrong, "", {}, "", "no HOST given"},
        {"only a name", {"client", "--name=x"}, client::Invocation::Wrong, "", {}, "", "no HOST given"},
        {"a name for two files", {"client", "--name=x", "h", "a.jpg", "b.jpg"}, client::Invocation::Wrong, "", {}, "",
         "--name takes exactly one FILE"},
        {"a name without a file", {"client", "--name=x", "h"}, client::Invocation::Wrong, "", {}, "",
         "--name takes exactly one FILE"},
        {"an empty name", {"client", "--name=", "h", "a.jpg"}, client::Invocation::Wrong, "", {}, "",
         "--name takes a NAME after its '='"},
        {"two names", {"client", "--name=x", "--name=y", "h", "a.jpg"}, client::Invocation::Wrong, "", {}, "",
         "--name is given twice"},
        {"a name in the space form", {"client", "--name", "holiday", "h", "a.jpg"}, client::Invocation::Wrong, "", {},
         "", "--name takes its NAME joined by '=': --name=holiday"},
        {"a name option last", {"client", "h", "a.jpg", "--name"}, client::Invocation::Wrong, "", {}, "",
         "--name takes its NAME joined by '=': --name=NAME"},
        {"a name option before another option", {"client", "--name", "-x", "h", "a.jpg"}, client::Invocation::Wrong,
         "", {}, "", "--name takes its NAME joined by '=': --name=NAME"},
        {"an unknown option", {"client", "-x"}, client::Invocation::Wrong, "", {}, "", "invalid option -- 'x'"},
        {"a lower-case version", {"client", "-v", "h"}, client::Invocation::Wrong, "", {}, "", "invalid option -- 'v'"},
        {"an unknown letter before a known one", {"client", "-qV", "h"}, client::Invocation::Version, "", {}, ""},
        {"an unknown letter after a known one", {"client", "-Vq", "h"}, client::Invocation::Version, "", {}, ""},
        {"the first fault of two", {"client", "-q", "--frobnicate", "h"}, client::Invocation::Wrong, "", {}, "",
         "invalid option -- 'q'"},
        {"a file that looks like an option", {"client", "h", "-x.jpg"}, client::Invocation::Wrong, "", {}, "",
         "invalid option -- 'x'"},
        {"a lone dash", {"client", "-"}, client::Invocation::Wrong, "", {}, "",
         "invalid argument '-': standard input is neither a HOST nor a FILE"},
        {"an abbreviation", {"client", "--he"}, client::Invocation::Wrong, "", {}, "", "unrecognized option '--he'"},
        {"a long option with a value it does not take", {"client", "--help=x", "h"}, client::Invocation::Wrong, "",
         {}, "", "unrecognized option '--help=x'"},
        {"an empty host", {"client", ""}, client::Invocation::Wrong, "", {}, "", "the HOST is empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const char *> argv = c.argv;
        argv.push_back(nullptr);
        const client::Arguments got =
            client::parseArguments(static_cast<int>(c.argv.size()), argv.data());
        EXPECT_EQ(got.what, c.what_);
        EXPECT_EQ(got.fault, c.fault);
        if (c.what_ != client::Invocation::Connect) {
            continue;
        }
        EXPECT_EQ(got.host, c.host);
        EXPECT_EQ(std::vector<std::string>(got.files.begin(), got.files.end()), c.files);
        EXPECT_EQ(got.name ? std::string(*got.name) : std::string(), c.name);
    }
}

TEST(FileExtension, AfterTheLastSlashLeadingDotsSkipped)
{
    // Directories are cut off first, then leading dots, and the extension runs from the first dot
    // that remains. So ".hidden.gif" gives "gif", "a.tar.gz" gives "tar.gz", and the dot in
    // "dir.d/cat" does not count.
    EXPECT_EQ(client::fileExtension("cat.jpg"), std::optional<std::string_view>("jpg"));
    EXPECT_EQ(client::fileExtension("dir.d/cat.png"), std::optional<std::string_view>("png"));
    EXPECT_EQ(client::fileExtension("dir.d/cat"), std::nullopt);
    EXPECT_EQ(client::fileExtension(".hidden.gif"), std::optional<std::string_view>("gif"));
    EXPECT_EQ(client::fileExtension("cat."), std::nullopt);
    EXPECT_EQ(client::fileExtension("a.tar.gz"), std::optional<std::string_view>("tar.gz"));
    EXPECT_EQ(client::baseName("dir.d/cat.png"), "cat.png");
    EXPECT_EQ(client::baseName("cat.png"), "cat.png");
}

TEST(ProgramName, TheNameAsCalledWithoutItsDirectory)
{
    EXPECT_EQ(client::programName("/usr/bin/imgxfer-client"), "imgxfer-client");
    EXPECT_EQ(client::programName("./build/release/client"), "client");
    EXPECT_EQ(client::programName("client"), "client");
    // From here on no name can be taken from the argument, and the fixed "client" is used. A null
    // pointer is possible because a program can be started with an empty argument list.
    EXPECT_EQ(client::programName("dir/"), "client");
    EXPECT_EQ(client::programName(""), "client");
    EXPECT_EQ(client::programName(nullptr), "client");
}

TEST(DescribeLoss, OneLineNamesHowAndWhileDoingWhat)
{
    // The flag adds the clause about the upload, and the seconds show up only for Silent. The
    // error number is put into words only for Failed; a reset has wording of its own.
    EXPECT_EQ(client::describeLoss(client::Loss::Closed, 0, "waiting for the greeting", false, 30),
              "the server closed the connection while waiting for the greeting");
    EXPECT_EQ(client::describeLoss(client::Loss::Reset, ECONNRESET, "waiting for the name receipt", true, 30),
              "the server closed the connection (reset) while waiting for the name receipt; the upload "
              "did not complete");
    EXPECT_EQ(client::describeLoss(client::Loss::Silent, 0, "sending the image data", true, 30),
              "the server did not respond for 30 seconds while sending the image data; the upload did "
              "not complete");
    // The words after the colon are the C library's message for ETIMEDOUT, so this expectation
    // depends on that library's text.
    EXPECT_EQ(client::describeLoss(client::Loss::Failed, ETIMEDOUT, "waiting for the reply to a line", false, 30),
              "reading stream message: Connection timed out while waiting for the reply to a line");
}

TEST(DescribeInterrupt, SaysWhatWasCancelledAndWhetherTheServerMayStillStoreIt)
{
    EXPECT_EQ(client::describeInterrupt("waiting for the reply to a line", false, false),
              "interrupted by Ctrl-C while waiting for the reply to a line");
    EXPECT_EQ(client::describeInterrupt("sending the image data", true, false),
              "upload cancelled by Ctrl-C while sending the image data: nothing is stored");
    EXPECT_EQ(client::describeInterrupt("waiting for the final verdict", true, true),
              "upload cancelled by Ctrl-C while waiting for the final verdict, after every byte was sent: the "
              "server may still store the file");
}

struct ProgressCase {
    const char *what;
    std::int64_t done;
    std::int64_t total;
    double elapsed;
    std::string line;
};

TEST(FormatProgress, FileSizePercentRateAndTimeLeftInFixedWidths)
{
    // In the first row 1048576 bytes in 2 s make 512 KiB/s, and the remaining 3145728 bytes take 6
    // s. Time is rounded to the nearest second: 499 bytes at 500 B/s give 0:01. Units change at
    // 1000, not 1024, so 1000 bytes read "1.0 KiB". `done` is capped at the total before the rate
    // is worked out, and a rate of zero leaves the time unknown.
    const ProgressCase cases[] = {
        {"a quarter", 1048576, 4194304, 2.0, "a.jpg   1.0 MiB of 4.0 MiB ( 25%), 512.0 KiB/s,     0:06 left"},
        {"bytes only", 500, 999, 1.0, "a.jpg     500 B of 999 B ( 50%),     500 B/s,     0:01 left"},
        {"the next unit from 1000 on", 1000, 2000, 1.0, "a.jpg   1.0 KiB of 2.0 KiB ( 50%),   1.0 KiB/s,     0:01 left"},
        {"done", 5848900, 5848900, 4.0, "a.jpg   5.6 MiB of 5.6 MiB (100%),   1.4 MiB/s,     0:00 left"},
        {"nothing yet", 0, 5848900, 1.5, "a.jpg       0 B of 5.6 MiB (  0%),       0 B/s,    --:-- left"},
        {"more than an hour left", 1024, 5848900, 10.0, "a.jpg   1.0 KiB of 5.6 MiB (  0%),     102 B/s, 15:51:48 left"},
        {"never past the total", 2000, 999, 1.0, "a.jpg     999 B of 999 B (100%),     999 B/s,     0:00 left"},
        {"an empty image", 0, 0, 1.0, "a.jpg       0 B of 0 B (100%),       0 B/s,    --:-- left"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client::formatProgress("a.jpg", c.done, c.total, c.elapsed), c.line);
    }
    // The line keeps its length while the upload moves.
    const std::size_t length = client::formatProgress("a.jpg", 0, 5848900, 0.0).size();
    // The amounts cross the unit changes: 1000 and 1023 KiB are both already written in MiB. One
    // byte in three seconds would leave thousands of hours, and even then the line may not grow.
    for (const std::int64_t done : {std::int64_t{1}, std::int64_t{900}, std::int64_t{1023 * 1024},
                                    std::int64_t{1000 * 1024}, std::int64_t{50000}, std::int64_t{5848900}}) {
        EXPECT_EQ(client::formatProgress("a.jpg", done, 5848900, 3.0).size(), length) << done;
    }
}

TEST(FormatSummary, SizeAverageRateAndTime)
{
    // 1200000 bytes over 5.2 s are about 230769 B/s, or 225.4 KiB/s. The summary is not padded
    // like the progress line, and zero elapsed time gives a rate of 0 instead of a division by
    // zero.
    EXPECT_EQ(client::formatSummary("big.jpg", 1200000, 5.2), "big.jpg 1.1 MiB 225.4 KiB/s 0:05");
    EXPECT_EQ(client::formatSummary("a.jpg", 0, 0.0), "a.jpg 0 B 0 B/s 0:00");
}

struct WidthCase {
    const char *what;
    std::string line;
    std::size_t columns;
    std::string fitted;
};

TEST(FitToWidth, NeverTheLastColumn)
{
    // One column stays free, since a terminal may wrap once its last one is filled: 5 characters
    // in 5 columns become 4. Width 0 means unknown and cuts nothing. "\xc3\xa9" is one character
    // in two bytes, so 6 columns keep 5 characters, which here are 6 bytes.
    const WidthCase cases[] = {
        {"narrower", "abcde", 10, "abcde"},
        {"one column to spare", "abcde", 6, "abcde"},
        {"exactly as wide", "abcde", 5, "abcd"},
        {"wider", "abcde", 4, "abc"},
        {"unknown width", "abcde", 0, "abcde"},
        {"one column", "abcde", 1, ""},
        {"characters, not bytes", "caf\xc3\xa9 ok", 6, "caf\xc3\xa9 "},
        {"a character is never cut", "ab\xc3\xa9", 3, "ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(client::fitToWidth(c.line, c.columns), c.fitted);
    }
}

} // namespace
