#include "UploadRate.hpp"

#include <algorithm>

namespace server {
namespace {

// No upload carries more (sizes are signed 32-bit); with at most this many
// bytes the nanoseconds below fit in 64 bits.
constexpr std::int64_t kLargestCount = std::int64_t{1} << 31;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

} // namespace

std::optional<std::chrono::nanoseconds> uploadRateDeadline(std::size_t bytesReceived,
                                                           std::int64_t minBytesPerSecond)
{
    if (minBytesPerSecond <= 0) {
        return std::nullopt;
    }
    const std::int64_t bytes =
        bytesReceived < static_cast<std::size_t>(kLargestCount) ? static_cast<std::int64_t>(bytesReceived)
                                                                : kLargestCount;
    // Whole seconds and the rest apart, so that no product overflows; the
    // rest is cut down, so the average at the deadline is never below the
    // minimum.
    const std::int64_t seconds = bytes / minBytesPerSecond;
    const std::int64_t rest = bytes % minBytesPerSecond;
    const std::chrono::nanoseconds atMinimum{seconds * kNanosecondsPerSecond +
                                             rest * kNanosecondsPerSecond / minBytesPerSecond};
    return std::max<std::chrono::nanoseconds>(atMinimum, kUploadRateGrace);
}

} // namespace server
