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
// terminal, is not text, or lists as another name or as nothing; any
// script's letters are not.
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
    {"last c1\xc2\x9f.jpg", "holds a control character"},
    {"nbsp\xc2\xa0.jpg", std::nullopt},
    // What lists as another name, or as nothing at all.
    {"photo\u202egpj.exe", "holds a format character"},
    {"zero\u200bwidth.jpg", "holds a format character"},
    {"joined\u200d.jpg", "holds a format character"},
    {"\ufeffbom.jpg", "holds a format character"},
    {"word\u2060joiner.jpg", "holds a format character"},
    {"soft\u00adhyphen.jpg", "holds a format character"},
    {"tag\U000e0041.jpg", "holds a format character"},
    {"line\u2028.jpg", "holds a line or paragraph separator"},
    {"para\u2029.jpg", "holds a line or paragraph separator"},
    {"private\ue000.jpg", "holds a private-use character"},
    {"private\U000f0000.jpg", "holds a private-use character"},
    {"non\ufdd0.jpg", "holds a noncharacter"},
    {"non\ufdef.jpg", "holds a noncharacter"},
    {"non\ufffe.jpg", "holds a noncharacter"},
    {"non\U0001ffff.jpg", "holds a noncharacter"},
    {"non\U0010ffff.jpg", "holds a noncharacter"},
    {"fill\u3164er.jpg", "holds an invisible character"},
    {"\u3164", "holds an invisible character"},
    {"grapheme\u034fjoiner.jpg", "holds an invisible character"},
    {"heart\u2764\ufe0f.jpg", "holds an invisible character"},
    {" ", "begins with white space"},
    {" cat.jpg", "begins with white space"},
    {"cat.jpg ", "ends with white space"},
    {"\u00a0cat.jpg", "begins with white space"},
    {"cat.jpg\u3000", "ends with white space"},
    {"cat.jpg\u2009", "ends with white space"},
    {"cafe\u0301.jpg", "is not in Unicode normalization form C"},
    {"\u212b.jpg", "is not in Unicode normalization form C"},
    // Near those, and safe.
    {"caf\u00e9.jpg", std::nullopt},
    {"\u00c5.jpg", std::nullopt},
    {"heart\u2764.jpg", std::nullopt},
    {"ideographic\u3000space.jpg", std::nullopt},
    {"\ufdcf\ufdf0.jpg", std::nullopt},
    {"\ufffd.jpg", std::nullopt},
    {"\u0301accent first.jpg", std::nullopt},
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
