/*
 * Checks the wire helpers on tables of literal cases: where the text of a received chunk ends,
 * where a word is found in it, and how a 32-bit integer maps to four bytes. The text and
 * short-read cases copy their bytes into a HeapChunk and pass pointer and length, so the NUL and
 * the length are the only ends the helpers can go by. The search is held to the same end of text
 * as chunkText, and decoding is checked on full fields and on short ones.
 */
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "HeapChunk.hpp"
#include "Wire.hpp"

using namespace std::string_literals;
using unit_support::HeapChunk;

namespace {

constexpr std::size_t npos = std::string_view::npos;

struct TextCase {
    const char *what;
    // The rows use the s suffix so that embedded NULs stay in the string: "hello\0there\0you\0"s
    // holds 16 bytes, where a plain literal would stop at 5.
    std::string chunk;
    std::string text;
};

TEST(ChunkText, EndsAtFirstNulOrAtLength)
{
    const TextCase cases[] = {
        {"no NUL: all bytes", "hello\n"s, "hello\n"s},
        {"NUL in the middle", "hello\0there\0you\0"s, "hello"s},
        {"NUL first", "\0quit"s, ""s},
        {"NUL last", "quit\0"s, "quit"s},
        {"empty chunk", ""s, ""s},
        {"1024 bytes without NUL", std::string(1024, 'x'), std::string(1024, 'x')},
        {"greeting-like text with trailing NUL", "Welcome\n\0"s, "Welcome\n"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk chunk(c.chunk);
        const std::string_view text = wire::chunkText(chunk.data(), chunk.size());
        EXPECT_EQ(std::string(text), c.text);
        // The view must point at the chunk's own bytes; a copy with equal content would pass the
        // comparison above but fail here.
        EXPECT_EQ(text.data(), chunk.data());
        EXPECT_TRUE(chunk.holds(text));
    }
}

struct FindCase {
    const char *what;
    std::string chunk;
    std::string_view word;
    std::size_t expected;
};

TEST(FindInText, SearchesOnlyTheTextBeforeTheFirstNul)
{
    // Positions count from the start of the chunk, and a match must fit wholly before both the NUL
    // and the length. In the last row 1020 + 4 = 1024, the latest place "quit" fits.
    const FindCase cases[] = {
        {"at the start", "quit\n"s, "quit", 0},
        {"inside a word", "pleasequitnow"s, "quit", 6},
        {"after a space", "please quit\n"s, "quit", 7},
        {"after a NUL is not text", "please\0quit\n"s, "quit", npos},
        {"word cut by the NUL", "qu\0it"s, "quit", npos},
        {"word running past the length", "abcqu"s, "quit", npos},
        {"word ending exactly at the length", "abcquit"s, "quit", 3},
        {"case matters", "QUIT\n"s, "quit", npos},
        {"empty chunk", ""s, "quit", npos},
        {"first of two occurrences", "snd_metadata snd_metadata"s, "snd_metadata", 0},
        {"at the end of 1024 bytes", std::string(1020, 'a') + "quit", "quit", 1020},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk chunk(c.chunk);
        EXPECT_EQ(wire::findInText(chunk.data(), chunk.size(), c.word), c.expected);
        EXPECT_EQ(wire::textContains(chunk.data(), chunk.size(), c.word), c.expected != npos);
    }
}

struct IntCase {
    std::int32_t value;
    unsigned char bytes[4];
};

TEST(Int32Field, LeastSignificantByteFirst)
{
    // Negative values are two's complement: -5 is 0xFFFFFFFB, so FB goes first. 5848900 is
    // 0x00593F44, sent as 44 3F 59 00.
    const IntCase cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},
        {1234, {0xD2, 0x04, 0x00, 0x00}},
        {0x01020304, {0x04, 0x03, 0x02, 0x01}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {-5, {0xFB, 0xFF, 0xFF, 0xFF}},
        {-1234, {0x2E, 0xFB, 0xFF, 0xFF}},
        {5848900, {0x44, 0x3F, 0x59, 0x00}},
        {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
        {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // No expected byte is 0xAA, so one the encoder leaves unwritten shows up, even in the row
        // for 0.
        unsigned char field[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        wire::encodeInt32(c.value, field);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(field[i], c.bytes[i]) << "byte " << i;
        }
        // Decodes the table's bytes, not the encoder's output, so matching mistakes in both
        // directions cannot cancel out.
        EXPECT_EQ(wire::decodeInt32(c.bytes, 4), c.value);
    }
}

struct ShortReadCase {
    const char *what;
    std::string bytes;
    std::int32_t expected;
};

TEST(Int32Field, ShortReadFillsOnlyTheLowBytes)
{
    // Missing high bytes count as zero, with no sign extension: D2 04 gives 210 + 4 * 256 = 1234,
    // and FF FF gives 65535.
    const ShortReadCase cases[] = {
        {"nothing read", ""s, 0},
        {"one byte", "\xD2"s, 0xD2},
        {"two bytes of 1234", "\xD2\x04"s, 1234},
        {"three bytes, high byte stays 0", "\xFF\xFF\xFF"s, 0x00FFFFFF},
        {"two bytes of -1 are not negative", "\xFF\xFF"s, 0xFFFF},
        {"more than four bytes: only four count", "\xD2\x04\x00\x00\x7F\x7F"s, 1234},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HeapChunk chunk(c.bytes);
        EXPECT_EQ(wire::decodeInt32(reinterpret_cast<const unsigned char *>(chunk.data()),
                                    chunk.size()),
                  c.expected);
    }
}

} // namespace
