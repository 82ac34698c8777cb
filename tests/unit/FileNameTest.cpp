#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "FileName.hpp"

namespace {

using namespace std::string_view_literals;

struct NameCase {
    std::string_view name;
    std::optional<std::string_view> reason;
};

// Names a person lists, backs up and removes with shell commands: hidden
// files and option look-alikes are refused, as is anything that can draw on a
// terminal or is not text; any script's letters are not.
const NameCase kNameCases[] = {
    {"holiday.jpg", std::nullopt},
    {"café.jpg", std::nullopt},
    {"фото.png", std::nullopt},
    {"写真.gif", std::nullopt},
    {"emoji\xf0\x9f\x98\x80.png", std::nullopt},
    {"a-b.c.jpg", std::nullopt},
    {"x.jpg.", std::nullopt},
    {"name with spaces.jpg", std::nullopt},
    {".bashrc", "begins with '.'"},
    {"..jpg", "begins with '.'"},
    {"-rf.jpg", "begins with '-'"},
    {"-", "begins with '-'"},
    {"a\nb.jpg", "holds a control character"},
    {"a\tb.jpg", "holds a control character"},
    {"a\rb.jpg", "holds a control character"},
    {"\x1b]0;title\x07.jpg", "holds a control character"},
    {"a\x7f.jpg", "holds a control character"},
    {"a\x01.jpg", "holds a control character"},
    {"lone\x9b.jpg", "is not valid UTF-8"},
    {"latin1\xe9.jpg", "is not valid UTF-8"},
    {"overlong\xc0\xaf.jpg", "is not valid UTF-8"},
    {"overlong\xe0\x80\xaf.jpg", "is not valid UTF-8"},
    {"surrogate\xed\xa0\x80.jpg", "is not valid UTF-8"},
    {"beyond\xf4\x90\x80\x80.jpg", "is not valid UTF-8"},
    {"cut\xe2\x82", "is not valid UTF-8"},
    {"c1\xc2\x9b.jpg", "holds a control character"},
    {"c1\xc2\x80.jpg", "holds a control character"},
    {"nbsp\xc2\xa0.jpg", std::nullopt},
};

TEST(UnsafeFileName, TableOfNames)
{
    for (const auto &c : kNameCases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(names::unsafeFileNameReason(c.name), c.reason);
    }
}

TEST(UnsafeFileName, NulIsAControlCharacter)
{
    EXPECT_EQ(names::unsafeFileNameReason("a\0b.jpg"sv), "holds a control character");
}

TEST(ValidUtf8, EveryFirstByteAlone)
{
    // A lead byte of a longer sequence with nothing after it, and a
    // continuation byte with nothing before it, are never text.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        SCOPED_TRACE(b);
        EXPECT_EQ(names::isValidUtf8(one), b < 0x80);
    }
}

} // namespace
