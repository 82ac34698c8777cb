#include "store/FreeSpace.hpp"

namespace server {

bool fitsInFreeSpace(std::int32_t imagesize, std::uint64_t freeBlocks, std::uint64_t blockSize)
{
    if (imagesize <= 0 || blockSize == 0) {
        return true;
    }
    const auto size = static_cast<std::uint64_t>(imagesize);
    // Rounded up without adding, so that no block size can overflow it.
    const std::uint64_t needed = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    return needed <= freeBlocks;
}

} // namespace server
