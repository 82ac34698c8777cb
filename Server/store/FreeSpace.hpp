// Whether an image fits in what a file system has free, judged before its
// client sends a byte. Pure.
#pragma once

#include <cstdint>

namespace server {

// Whether an image of `imagesize` bytes fits in `freeBlocks` blocks of
// `blockSize` bytes each: its file takes whole blocks. A size of 0 or less
// needs none, and a file system that gives no block size is never judged
// full. When the answer is no, freeBlocks * blockSize is less than
// imagesize, so the free space can be shown without overflow.
bool fitsInFreeSpace(std::int32_t imagesize, std::uint64_t freeBlocks, std::uint64_t blockSize);

} // namespace server
