// What the plain baseline server and its driver say after the greeting: per
// upload one header, then `size` bytes; the server answers one byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plain {

// Room for every name the benchmark uploads under, with its NUL.
inline constexpr std::size_t kNameSize = 64;

struct Header {
    std::uint32_t size;
    char name[kNameSize];
};

inline constexpr char kStored = 'K';
inline constexpr char kNotStored = 'X';

} // namespace plain
