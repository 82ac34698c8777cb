#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "HeapChunk.hpp"
#include "Protocol.hpp"
#include "session/ServerLogic.hpp"

using namespace std::string_literals;
using unit_support::HeapChunk;
using server::LineKind;
using server::MetadataVerdict;

namespace {

const char *kindName(LineKind kind)
{
    switch (kind) {
    case LineKind::Quit:
        return "Quit";
    case LineKind::Upload:
        return "Upload";
    case LineKind::Unknown:
        return "Unknown";
    }
    return "?";
}

struct ClassifyCase {
    std::string chunk;
    LineKind expected;
};

TEST(ClassifyLine, QuitBeforeUploadCaseSensitiveTextOnly)
{
    const ClassifyCase cases[] = {
        {"quit"s, LineKind::Quit},
        {"quit\n"s, LineKind::Quit},
        {"quitting\n"s, LineKind::Quit},
        {"please quit\n"s, LineKind::Quit},
        {"snd_metadata"s, LineKind::Upload},
        {"snd_metadatacat.jpg\0"s, LineKind::Upload},
        {"xsnd_metadatay\n"s, LineKind::Upload},
        {"snd_metadata quit\n"s, LineKind::Quit},
        // Command word and name in one read: the name is not console text.
        {"snd_metadataequity.jpg\0"s, LineKind::Upload},
        {"snd_metadataquit.jpg\0\0\0"s, LineKind::Upload},
        {"snd_metadata quit"s, LineKind::Quit},
        {"xsnd_metadataquit.jpg\0"s, LineKind::Quit},
        {"quit snd_metadata\n"s, LineKind::Quit},
        {"QUIT\n"s, LineKind::Unknown},
        {"Quit\n"s, LineKind::Unknown},
        {"SND_METADATA\n"s, LineKind::Unknown},
        {"qui\n"s, LineKind::Unknown},
        {"snd_metadat\n"s, LineKind::Unknown},
        {"shutdown\n"s, LineKind::Unknown},
        {"please\0quit\n"s, LineKind::Unknown},
        {"hello\0snd_metadata"s, LineKind::Unknown},
        {"hello\0there\0you\0"s, LineKind::Unknown},
        {"\0quit"s, LineKind::Unknown},
        {""s, LineKind::Unknown},
        // Words cut off by the end of the bytes read are not there.
        {"abcqui"s, LineKind::Unknown},
        {"abcsnd_metad"s, LineKind::Unknown},
        {std::string(1020, 'a') + "quit", LineKind::Quit},
        {std::string(1024, 'a'), LineKind::Unknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.chunk));
        HeapChunk chunk(c.chunk);
        EXPECT_STREQ(kindName(server::classifyLine(chunk.data(), chunk.size())),
                     kindName(c.expected));
    }
}

struct AfterWordCase {
    const char *what;
    std::string chunk;
    std::string expected;
};

TEST(BytesAfterCommandWord, TheNameThatCameWithTheWord)
{
    const AfterWordCase cases[] = {
        {"name in the same read", "snd_metadataa.jpg\0"s, "a.jpg\0"s},
        {"name still to come", "snd_metadata"s, ""s},
        {"word not at the start", "xx snd_metadatacat.jpg\0"s, "cat.jpg\0"s},
        {"all bytes to the end of the read", "snd_metadataa.jpg\0junk"s, "a.jpg\0junk"s},
        {"no command word", "hello\n"s, ""s},
        {"word only after a NUL", "abc\0snd_metadataname"s, ""s},
        {"word cut by the end of the read", "snd_metad"s, ""s},
        {"empty chunk", ""s, ""s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk chunk(c.chunk);
        const std::string_view after = server::bytesAfterCommandWord(chunk.data(), chunk.size());
        EXPECT_EQ(std::string(after), c.expected);
        if (!after.empty()) {
            EXPECT_TRUE(chunk.holds(after));
        }
    }
}

struct CopyNameCase {
    const char *what;
    std::string bytes;
    std::string name;
};

TEST(CopyName, NulFilledAtMost199CharactersStopsAtNul)
{
    const std::string longName(1024, 'n');
    const CopyNameCase cases[] = {
        {"name with its NUL", "a.jpg\0"s, "a.jpg"},
        {"name without NUL", "a.jpg"s, "a.jpg"},
        {"text ends at the first NUL", "abc\0def.jpg\0"s, "abc"},
        {"empty", ""s, ""},
        {"NUL only", "\0\0\0"s, ""},
        {"198 characters", std::string(198, 'x'), std::string(198, 'x')},
        {"199 characters", std::string(199, 'x'), std::string(199, 'x')},
        {"200 characters", std::string(200, 'x'), std::string(199, 'x')},
        {"NUL just past the field", std::string(200, 'x') + "\0"s, std::string(199, 'x')},
        {"1024 bytes without NUL", longName, std::string(199, 'n')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk chunk(c.bytes);
        char field[server::kNameFieldSize];
        std::memset(field, 0x5A, sizeof field);
        server::copyName({chunk.data(), chunk.size()}, field);
        std::string expected = c.name;
        expected.resize(server::kNameFieldSize, '\0');
        EXPECT_EQ(std::string(field, sizeof field), expected);
    }
}

// The receipt as the peer expects it: the formatted text, NUL bytes after it,
// exactly 200 bytes, and at most 199 characters of text.
std::string receiptField(std::string text)
{
    if (text.size() > proto::kReceiptSize - 1) {
        text.resize(proto::kReceiptSize - 1);
    }
    text.resize(proto::kReceiptSize, '\0');
    return text;
}

struct NameReceiptCase {
    const char *what;
    std::string name;
    std::string text;
};

TEST(FormatNameReceipt, Exactly200BytesCutWhenTooLong)
{
    const std::string prefix = "\nServer: Metadata succesfully recv!: ";
    ASSERT_EQ(prefix.size(), 37U);
    const NameReceiptCase cases[] = {
        {"ordinary name", "a.jpg", prefix + "a.jpg\n"},
        {"empty name", "", prefix + "\n"},
        // 37 + 161 + 1 = 199: the last that keeps its newline.
        {"161 characters fit", std::string(161, 'k'), prefix + std::string(161, 'k') + "\n"},
        {"162 characters lose the newline", std::string(162, 'k'), prefix + std::string(162, 'k')},
        {"199 characters", std::string(199, 'k'), prefix + std::string(199, 'k')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        char field[proto::kReceiptSize];
        std::memset(field, 0x5A, sizeof field);
        server::formatNameReceipt(field, c.name.c_str());
        EXPECT_EQ(std::string(field, sizeof field), receiptField(c.text));
    }
}

TEST(FormatNumberReceipt, Exactly200BytesNulFilled)
{
    const std::int32_t values[] = {0, 10, 1234, -5, 5848900, INT32_MAX, INT32_MIN};
    for (const std::int32_t value : values) {
        SCOPED_TRACE(value);
        char field[proto::kReceiptSize];
        std::memset(field, 0x5A, sizeof field);
        server::formatNumberReceipt(field, value);
        EXPECT_EQ(std::string(field, sizeof field),
                  receiptField("Server: Metadata succesfully recv!: " + std::to_string(value) + "\n"));
    }
}

struct StoredNameCase {
    std::string_view name;
    std::string_view stored;
};

TEST(StoredName, DropsTheDirectoryPart)
{
    const StoredNameCase cases[] = {
        {"cat.jpg", "cat.jpg"},
        {"../x.jpg", "x.jpg"},
        {"a/b/c.jpg", "c.jpg"},
        {"/etc/passwd", "passwd"},
        {"a/b/", ""},
        {"/", ""},
        {"", ""},
        {"..", ".."},
        {"dir/..", ".."},
        {"a\\b.jpg", "a\\b.jpg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server::storedName(c.name), c.stored);
    }
}

const char *verdictName(MetadataVerdict verdict)
{
    switch (verdict) {
    case MetadataVerdict::Accept:
        return "Accept";
    case MetadataVerdict::ChecksumMismatch:
        return "ChecksumMismatch";
    case MetadataVerdict::TooLarge:
        return "TooLarge";
    case MetadataVerdict::BadName:
        return "BadName";
    case MetadataVerdict::UnsafeName:
        return "UnsafeName";
    }
    return "?";
}

struct VerdictCase {
    std::int32_t imagesize;
    std::int32_t checksum;
    std::string_view name;
    MetadataVerdict expected;
};

TEST(JudgeMetadata, ChecksumThenSizeThenName)
{
    const VerdictCase cases[] = {
        {1234, 10, "holiday.jpg", MetadataVerdict::Accept},
        {0, 0, "empty.jpg", MetadataVerdict::Accept},
        {-5, -5, "negative.jpg", MetadataVerdict::Accept},
        {5848900, 34, "largest.jpg", MetadataVerdict::Accept},
        {1234, 11, "holiday.jpg", MetadataVerdict::ChecksumMismatch},
        {-5, 5, "a.jpg", MetadataVerdict::ChecksumMismatch},
        {5848901, 35, "a.jpg", MetadataVerdict::TooLarge},
        {INT32_MAX, 46, "a.jpg", MetadataVerdict::TooLarge},
        // The checksum is judged first, then the size, then the name.
        {5848901, 0, "a.jpg", MetadataVerdict::ChecksumMismatch},
        {1234, 11, "", MetadataVerdict::ChecksumMismatch},
        {5848901, 35, "", MetadataVerdict::TooLarge},
        {1234, 10, "", MetadataVerdict::BadName},
        {1234, 10, ".", MetadataVerdict::BadName},
        {1234, 10, "..", MetadataVerdict::BadName},
        {1234, 10, ".incoming-", MetadataVerdict::BadName},
        {1234, 10, ".incoming-a.jpg", MetadataVerdict::BadName},
        // A name that names a file but is unsafe to store, after the checksum
        // and the size.
        {1234, 10, ".incoming", MetadataVerdict::UnsafeName},
        {1234, 10, "...", MetadataVerdict::UnsafeName},
        {1234, 10, ".hidden.jpg", MetadataVerdict::UnsafeName},
        {1234, 10, "-rf.jpg", MetadataVerdict::UnsafeName},
        {1234, 10, "a\nb.jpg", MetadataVerdict::UnsafeName},
        {1234, 10, "a\x7f.jpg", MetadataVerdict::UnsafeName},
        {1234, 10, "caf\xe9.jpg", MetadataVerdict::UnsafeName},
        {1234, 11, "-rf.jpg", MetadataVerdict::ChecksumMismatch},
        {5848901, 35, ".bashrc", MetadataVerdict::TooLarge},
        {1234, 10, "caf\xc3\xa9.jpg", MetadataVerdict::Accept},
        {1234, 10, "a-b.c.jpg", MetadataVerdict::Accept},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.imagesize << " / " << c.checksum << " / \"" << c.name
                                        << "\"");
        EXPECT_STREQ(verdictName(server::judgeMetadata(c.imagesize, c.checksum, c.name)),
                     verdictName(c.expected));
    }
}

} // namespace
