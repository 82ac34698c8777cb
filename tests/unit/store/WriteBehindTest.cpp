// Which part of an upload's file is handed to the disk early, and on which
// file systems.
#include <gtest/gtest.h>

#include <linux/magic.h>

#include "store/WriteBehind.hpp"

namespace {

using server::kWriteBehindChunk;
using server::writeBehindRange;

constexpr std::uint64_t kChunk = kWriteBehindChunk;

struct RangeCase {
    std::uint64_t written;
    std::uint64_t started;
    bool some;
    std::uint64_t offset;
    std::uint64_t length;
};

TEST(WriteBehindRange, StartsWholeChunksFromWhereTheLastEnded)
{
    const RangeCase cases[] = {
        {0, 0, false, 0, 0},
        {kChunk - 1, 0, false, 0, 0},
        {kChunk, 0, true, 0, kChunk},
        {kChunk + 1, 0, true, 0, kChunk},
        {3 * kChunk + 7, 0, true, 0, 3 * kChunk},
        {2 * kChunk - 1, kChunk, false, 0, 0},
        {2 * kChunk, kChunk, true, kChunk, kChunk},
        {5 * kChunk + 1, 2 * kChunk, true, 2 * kChunk, 3 * kChunk},
        // Never behind what is written, whatever the caller holds.
        {kChunk, 2 * kChunk, false, 0, 0},
    };
    for (const RangeCase &c : cases) {
        const auto range = writeBehindRange(c.written, c.started);
        ASSERT_EQ(range.has_value(), c.some) << c.written << " written, " << c.started << " started";
        if (range) {
            EXPECT_EQ(range->offset, c.offset) << c.written << " written, " << c.started << " started";
            EXPECT_EQ(range->length, c.length) << c.written << " written, " << c.started << " started";
        }
    }
}

TEST(WriteBehindPays, OnlyWhereADiskIsBehind)
{
    EXPECT_FALSE(server::writeBehindPays(TMPFS_MAGIC));
    EXPECT_FALSE(server::writeBehindPays(RAMFS_MAGIC));
    EXPECT_TRUE(server::writeBehindPays(EXT4_SUPER_MAGIC));
    EXPECT_TRUE(server::writeBehindPays(XFS_SUPER_MAGIC));
    EXPECT_TRUE(server::writeBehindPays(NFS_SUPER_MAGIC));
    EXPECT_TRUE(server::writeBehindPays(FUSE_SUPER_MAGIC));
}

} // namespace
