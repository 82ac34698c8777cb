// Integer fields: decoding and encoding are inverse, low byte first, and a
// short read fills only the low-order bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Checksum.hpp"
#include "FuzzCheck.hpp"
#include "Wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    const std::int32_t value = wire::decodeInt32(data, 4);
    unsigned char field[4];
    wire::encodeInt32(value, field);
    FUZZ_CHECK(std::memcmp(field, data, 4) == 0);
    FUZZ_CHECK(wire::decodeInt32(field, 4) == value);
    FUZZ_CHECK(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFU) == data[0]);

    const std::size_t shortLength = data[0] % 4;
    unsigned char padded[4] = {};
    std::memcpy(padded, data, shortLength);
    FUZZ_CHECK(wire::decodeInt32(data, shortLength) == wire::decodeInt32(padded, 4));
    // Bytes past four are never part of the value.
    if (size >= 8) {
        FUZZ_CHECK(wire::decodeInt32(data, size) == value);
    }

    const std::int32_t sum = calcChecksum(value);
    FUZZ_CHECK(sum >= -9 && sum <= 82);
    return 0;
}
