#include "session/UploadRate.hpp"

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

namespace server {

void noteUploadProgress(UploadWindow &window, std::chrono::nanoseconds elapsed, std::uint64_t total)
{
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const auto size = static_cast<std::int64_t>(window.totals.size());
    // Seconds that passed since the last note had taken what that note saw;
    // more than a window of them all look the same.
    const std::int64_t from = std::max(window.lastSecond + 1, second - size + 1);
    for (std::int64_t s = from; s < second; ++s) {
        window.totals[static_cast<std::size_t>(s % size)] = window.lastTotal;
    }
    // Within its second the latest count stands for the whole second.
    window.totals[static_cast<std::size_t>(second % size)] = total;
    window.lastSecond = std::max(window.lastSecond, second);
    window.lastTotal = total;
}

std::uint64_t bytesInLastWindow(const UploadWindow &window, std::chrono::nanoseconds elapsed,
                                std::uint64_t total)
{
    const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // The count at the end of this second stands at the window's start: the
    // window reaches back at least its full length, never less.
    const std::int64_t start = second - kUploadRateWindow.count() - 1;
    if (start < 0) {
        return total;
    }
    const auto size = static_cast<std::int64_t>(window.totals.size());
    const std::uint64_t before = window.totals[static_cast<std::size_t>(start % size)];
    return total >= before ? total - before : 0;
}

bool belowMinimumRate(UploadWindow &window, std::chrono::nanoseconds elapsed, std::uint64_t total,
                      std::int64_t minBytesPerSecond)
{
    noteUploadProgress(window, elapsed, total);
    if (minBytesPerSecond <= 0 || elapsed < kUploadRateWindow) {
        return false;
    }
    // The window's worth, with the same cap as the deadline's counts.
    const std::uint64_t rate = static_cast<std::uint64_t>(std::min(minBytesPerSecond, kLargestCount));
    const std::uint64_t needed = rate * static_cast<std::uint64_t>(kUploadRateWindow.count());
    return bytesInLastWindow(window, elapsed, total) < needed;
}

} // namespace server
