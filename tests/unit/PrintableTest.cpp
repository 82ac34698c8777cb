// Server text as the client shows it: what a terminal would take for a
// command, and what changes how the text around it reads, is shown as
// "\xNN"; text of any script passes as it is.
#include <gtest/gtest.h>

#include <string>

#include "Printable.hpp"

namespace {

using namespace std::string_literals;

struct ShownCase {
    const char *label;
    std::string bytes;
    std::string shown;
};

// GoogleTest finds this by the argument's type and prints the label for a failing parameter
// instead of a dump of the struct.
void PrintTo(const ShownCase &c, std::ostream *os) { *os << c.label; }

class Shown : public ::testing::TestWithParam<ShownCase> {};

TEST_P(Shown, AsThePersonSeesIt) { EXPECT_EQ(printable::forTerminal(GetParam().bytes), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Bytes, Shown,
    ::testing::Values(
        ShownCase{"PlainText", "Server: Unknown command!\n", "Server: Unknown command!\n"},
        ShownCase{"TabAndNewlineKept", "a\tb\nc\n", "a\tb\nc\n"},
        ShownCase{"NulLeftOut", "Server: Unknown command!\n\0"s, "Server: Unknown command!\n"},
        ShownCase{"NulsBetweenMessages", "one\n\0two\n\0"s, "one\ntwo\n"},
        ShownCase{"TitleChange", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        ShownCase{"ClearScreen", "\x1b[2J", "\\x1b[2J"},
        ShownCase{"ClipboardWrite", "\x1b]52;c;cm0gLXJmIH4=\x1b\\", "\\x1b]52;c;cm0gLXJmIH4=\\x1b\\"},
        ShownCase{"CarriageReturnForgesALine", "ok\rforged", "ok\\x0dforged"},
        ShownCase{"Delete", "a\x7f", "a\\x7f"},
        ShownCase{"BackslashItself", "a\\b", "a\\b"},
        ShownCase{"LoneCsiByte", "a\x9b" "2J", "a\\x9b2J"},
        ShownCase{"C1ControlEncoded", "a\xc2\x9b" "2J", "a\\xc2\\x9b2J"},
        ShownCase{"FirstPrintableAfterC1", "\xc2\xa0", "\xc2\xa0"},
        ShownCase{"Accents", "caf\xc3\xa9", "caf\xc3\xa9"},
        ShownCase{"ThreeByteLetters", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        ShownCase{"FourByteSymbol", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        ShownCase{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
        ShownCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        ShownCase{"AboveTheLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        ShownCase{"CutShort", "ab\xe6\x97", "ab\\xe6\\x97"},
        ShownCase{"LeadThenAscii", "\xc3" "a", "\\xc3a"},
        // Characters that change how the text around them reads.
        ShownCase{"RightToLeftOverride", "photo\u202egpj.exe", "photo\\xe2\\x80\\xaegpj.exe"},
        ShownCase{"IsolateAndPop", "\u2067x\u2069", "\\xe2\\x81\\xa7x\\xe2\\x81\\xa9"},
        ShownCase{"ZeroWidthSpace", "a\u200bb", "a\\xe2\\x80\\x8bb"},
        ShownCase{"ByteOrderMark", "\ufeffa", "\\xef\\xbb\\xbfa"},
        ShownCase{"SoftHyphen", "a\u00adb", "a\\xc2\\xadb"},
        ShownCase{"TagCharacter", "\U000e0041", "\\xf3\\xa0\\x81\\x81"},
        ShownCase{"LineSeparator", "a\u2028b", "a\\xe2\\x80\\xa8b"},
        ShownCase{"ParagraphSeparator", "a\u2029b", "a\\xe2\\x80\\xa9b"},
        ShownCase{"NeighboursOfTheFormatCharacters", "\u2010\u2030\u00ac\u00ae", "\u2010\u2030\u00ac\u00ae"}),
    [](const ::testing::TestParamInfo<ShownCase> &info) { return std::string(info.param.label); });

struct TailCase {
    const char *label;
    std::string bytes;
    std::size_t kept;
};

void PrintTo(const TailCase &c, std::ostream *os) { *os << c.label; }

class Tail : public ::testing::TestWithParam<TailCase> {};

TEST_P(Tail, KeptForTheNextPiece) { EXPECT_EQ(printable::unfinishedTail(GetParam().bytes), GetParam().kept); }

// The count covers trailing bytes that could still grow into one character, so it is at most 3.
// forTerminal would spell out such a cut character, so a caller holds these bytes back and puts
// them before the next piece. After e0 a valid second byte starts at a0, so e0 80 is already
// hopeless and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Pieces, Tail,
    ::testing::Values(TailCase{"Empty", "", 0}, TailCase{"Ascii", "abc", 0},
                      TailCase{"WholeLetter", "caf\xc3\xa9", 0}, TailCase{"LeadAlone", "caf\xc3", 1},
                      TailCase{"TwoOfThree", "\xe6\x97", 2}, TailCase{"ThreeOfFour", "x\xf0\x9f\x98", 3},
                      TailCase{"WholeFour", "\xf0\x9f\x98\x80", 0},
                      TailCase{"NoLetterCanFollow", "\xe0\x80", 0}, TailCase{"NotALead", "a\xff", 0},
                      TailCase{"StrayContinuation", "a\x80", 0}),
    [](const ::testing::TestParamInfo<TailCase> &info) { return std::string(info.param.label); });

} // namespace
