#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "Checksum.hpp"

namespace {

struct ChecksumCase {
    std::int32_t imagesize;
    std::int32_t expected;
};

// Negative sizes run the loop body once only, so they keep one negative digit;
// a peer computing the value differently would reject every such upload.
constexpr ChecksumCase kChecksumCases[] = {
    {0, 0},
    {7, 7},
    {10, 1},
    {19, 10},
    {91, 10},
    {1234, 10},
    {5848900, 34},
    {INT32_MAX, 46},
    {999999999, 81},
    {1999999999, 82},
    {-5, -5},
    {-10, 0},
    {-123, -3},
    {-19, -9},
    {INT32_MIN, -8},
};

TEST(CalcChecksum, DigitSumTable)
{
    for (const auto &c : kChecksumCases) {
        SCOPED_TRACE(c.imagesize);
        EXPECT_EQ(calcChecksum(c.imagesize), c.expected);
    }
}

} // namespace
