#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ClientLogic.hpp"
#include "HeapChunk.hpp"

using namespace std::string_literals;
using unit_support::HeapChunk;

namespace {

using Token = std::optional<std::string>;

struct SplitCase {
    const char *what;
    std::string chunk;
    std::string after; // the chunk's bytes once split
    Token command;
    Token base;
    Token extension;
};

void expectToken(const HeapChunk &chunk, const std::optional<std::string_view> &got,
                 const Token &expected, const char *which)
{
    SCOPED_TRACE(which);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (got) {
        EXPECT_EQ(std::string(*got), *expected);
        EXPECT_TRUE(chunk.holds(*got));
    }
}

TEST(SplitLine, TokenizerTable)
{
    const std::string full(1024, 'a');
    const std::string tail = "image " + std::string(1024 - 6 - 4, 'b') + ".jpg";
    const std::string endsWithSpace = std::string(1023, 'c') + " ";
    const std::string endsWithDot = "image " + std::string(1024 - 7, 'd') + ".";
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
        ASSERT_EQ(c.after.size(), c.chunk.size());
        // Exactly as long as the bytes read, so an overrun is caught.
        HeapChunk chunk(c.chunk);
        const client::LineTokens tokens = client::splitLine(chunk.data(), chunk.size());
        EXPECT_EQ(chunk.bytes(), c.after);
        expectToken(chunk, tokens.command, c.command, "command");
        expectToken(chunk, tokens.base, c.base, "base");
        expectToken(chunk, tokens.extension, c.extension, "extension");
    }
}

struct NameCase {
    const char *what;
    std::string answer;
    std::string_view filetype;
    std::string name;
    bool isDefault;
    bool tooLong;
};

TEST(ChooseUploadName, AnswerTable)
{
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk answer(c.answer);
        const client::UploadName got =
            client::chooseUploadName(answer.data(), answer.size(), c.filetype);
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.isDefault, c.isDefault);
        EXPECT_EQ(got.tooLong, c.tooLong);
    }
}

struct VerdictCase {
    const char *what;
    std::string chunk;
    client::Verdict verdict;
    std::size_t end;
};

TEST(FindVerdict, AckWinsThenRstAndTheRestIsKept)
{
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

} // namespace
