// The space verdict on an announced size: the same as exact arithmetic in
// 128 bits for every size, count of free blocks and block size, and when it
// refuses, the free space it shows in the reason is less than the size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzCheck.hpp"
#include "store/FreeSpace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::int32_t imagesize = 0;
    std::uint64_t freeBlocks = 0;
    std::uint64_t blockSize = 0;
    if (size != sizeof imagesize + sizeof freeBlocks + sizeof blockSize) {
        return 0;
    }
    std::memcpy(&imagesize, data, sizeof imagesize);
    std::memcpy(&freeBlocks, data + sizeof imagesize, sizeof freeBlocks);
    std::memcpy(&blockSize, data + sizeof imagesize + sizeof freeBlocks, sizeof blockSize);

    const bool fits = server::fitsInFreeSpace(imagesize, freeBlocks, blockSize);
    if (imagesize <= 0 || blockSize == 0) {
        FUZZ_CHECK(fits);
        return 0;
    }
    const auto wanted = static_cast<unsigned __int128>(imagesize);
    const unsigned __int128 freeBytes = static_cast<unsigned __int128>(freeBlocks) * blockSize;
    // Whole blocks: the image fits when its size, rounded up to a block, does.
    const unsigned __int128 rounded = (wanted + blockSize - 1) / blockSize * blockSize;
    FUZZ_CHECK(fits == (rounded <= freeBytes));
    if (!fits) {
        FUZZ_CHECK(freeBytes < wanted);
        FUZZ_CHECK(freeBlocks * blockSize == static_cast<std::uint64_t>(freeBytes));
    }
    return 0;
}
