#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "store/FreeSpace.hpp"

namespace {

struct SpaceCase {
    std::int32_t imagesize;
    std::uint64_t freeBlocks;
    std::uint64_t blockSize;
    bool fits;
};

TEST(FitsInFreeSpace, CountsWholeBlocksAndNeverOverflows)
{
    constexpr std::uint64_t kHuge = UINT64_MAX;
    const SpaceCase cases[] = {
        {0, 0, 4096, true},
        {-5, 0, 4096, true},
        {INT32_MIN, 0, 4096, true},
        {1, 0, 4096, false},
        {1, 1, 4096, true},
        {4096, 1, 4096, true},
        {4097, 1, 4096, false},
        {4097, 2, 4096, true},
        {5848900, 1427, 4096, false}, // 1427.96 blocks: a part block is a block
        {5848900, 1428, 4096, true},
        {200000, 15, 4096, false},
        {1234, 1, 1024, false},
        {1234, 2, 1024, true},
        {INT32_MAX, kHuge, 1, true},
        {INT32_MAX, static_cast<std::uint64_t>(INT32_MAX) - 1, 1, false},
        // A block larger than any image: one block holds it.
        {INT32_MAX, 1, kHuge, true},
        {INT32_MAX, 0, kHuge, false},
        {1, 1, std::uint64_t{1} << 63U, true},
        // No block size given: not judged.
        {INT32_MAX, 0, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.imagesize << " bytes, " << c.freeBlocks << " blocks of "
                                        << c.blockSize);
        EXPECT_EQ(server::fitsInFreeSpace(c.imagesize, c.freeBlocks, c.blockSize), c.fits);
    }
}

} // namespace
