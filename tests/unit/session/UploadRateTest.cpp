#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "session/UploadRate.hpp"

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

struct DeadlineCase {
    const char *label;
    std::size_t bytes;
    std::int64_t rate;
    nanoseconds deadline;
};

TEST(UploadRateDeadline, NeverBeforeTheGraceThenBytesOverTheRate)
{
    const DeadlineCase cases[] = {
        {"nothing received yet", 0, 1024, 30s},
        {"one byte", 1, 1024, 30s},
        {"less than the grace's worth", 30 * 1024 - 1, 1024, 30s},
        {"exactly the grace's worth", 30 * 1024, 1024, 30s},
        {"one byte more", 30 * 1024 + 1, 1024, 30s + nanoseconds(976562)},
        {"a minute's worth", 60 * 1024, 1024, 60s},
        {"the largest image at the default", 5848900, 1024, nanoseconds(5711816406250)},
        {"a rate of one byte per second", 45, 1, 45s},
        {"a rate that does not divide", 100, 3, nanoseconds(33333333333)},
        {"an odd rate below the grace", 100, 7, 30s},
        {"a huge rate", 5848900, std::numeric_limits<std::int64_t>::max(), 30s},
        {"the largest count at the slowest rate", std::size_t{1} << 31U, 1, nanoseconds(2147483648LL * 1000000000LL)},
        {"counts past an image's are the largest", std::numeric_limits<std::size_t>::max(), 1,
         nanoseconds(2147483648LL * 1000000000LL)},
    };
    for (const DeadlineCase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<nanoseconds> deadline = server::uploadRateDeadline(c.bytes, c.rate);
        ASSERT_TRUE(deadline.has_value());
        EXPECT_EQ(deadline->count(), c.deadline.count());
    }
}

TEST(UploadRateDeadline, NoMinimumMeansNoDeadline)
{
    EXPECT_FALSE(server::uploadRateDeadline(0, 0).has_value());
    EXPECT_FALSE(server::uploadRateDeadline(5848900, 0).has_value());
    EXPECT_FALSE(server::uploadRateDeadline(100, -1).has_value());
}

// Up to the deadline the average is at least the minimum, a nanosecond later
// it is below: the deadline is where the rule changes, to the nanosecond.
TEST(UploadRateDeadline, IsWhereTheAverageFallsBelowTheMinimum)
{
    const std::int64_t rates[] = {1, 3, 1000, 1024, 4096, 999983};
    const std::size_t counts[] = {30 * 1024 + 1, 100000, 999999, 5848900};
    for (const std::int64_t rate : rates) {
        for (const std::size_t bytes : counts) {
            SCOPED_TRACE(std::to_string(rate) + " B/s, " + std::to_string(bytes) + " bytes");
            const nanoseconds deadline = *server::uploadRateDeadline(bytes, rate);
            if (deadline == 30s) {
                continue;
            }
            // bytes / t >= rate  <=>  bytes * 1e9 >= rate * t (t in ns); in
            // long double, exact enough for these numbers.
            const auto average = [&](nanoseconds t) {
                return static_cast<long double>(bytes) * 1e9L / static_cast<long double>(t.count());
            };
            EXPECT_GE(average(deadline), static_cast<long double>(rate));
            EXPECT_LT(average(deadline + 1ns), static_cast<long double>(rate));
        }
    }
}

} // namespace

namespace {

using std::chrono::milliseconds;

// An upload noted every `step` with the bytes a function of time gives;
// the first moment it is judged too slow, or none within `until`.
template <typename Bytes>
std::optional<milliseconds> firstRefusal(Bytes bytesAt, milliseconds step, milliseconds until, std::int64_t rate)
{
    server::UploadWindow window;
    for (milliseconds t{0}; t <= until; t += step) {
        if (server::belowMinimumRate(window, t, bytesAt(t), rate)) {
            return t;
        }
    }
    return std::nullopt;
}

TEST(UploadRateWindow, JudgesTheLast30SecondsNotTheAverageSinceTheStart)
{
    const std::int64_t rate = 1024;
    const struct {
        const char *label;
        std::uint64_t (*bytesAt)(milliseconds);
        std::optional<milliseconds> earliest; // none: never refused
        milliseconds latest;
    } cases[] = {
        // Steady at twice the minimum: never.
        {"steady above", [](milliseconds t) { return static_cast<std::uint64_t>(t.count() * 2048 / 1000); },
         std::nullopt, 0ms},
        // Exactly the minimum: never.
        {"steady at the minimum",
         [](milliseconds t) { return static_cast<std::uint64_t>(t.count() * 1024 / 1000); }, std::nullopt, 0ms},
        // Nothing at all: at 30 seconds, not before.
        {"nothing", [](milliseconds) { return std::uint64_t{0}; }, 30s, 31s},
        // Six megabytes at once, then a byte every 4 seconds: once the burst
        // falls out of the window, within a second or two of 30 s.
        {"burst then trickle",
         [](milliseconds t) { return std::uint64_t{5800000} + static_cast<std::uint64_t>(t.count() / 4000); },
         30s, 32s},
        // A minute at twice the minimum, then silence: the window still
        // holds the minimum's worth until 15 s after the silence began.
        {"fast then silent",
         [](milliseconds t) { return static_cast<std::uint64_t>(std::min<std::int64_t>(t.count(), 60000) * 2048 / 1000); },
         74s, 77s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const auto refused = firstRefusal(c.bytesAt, 100ms, 300s, rate);
        if (!c.earliest) {
            EXPECT_FALSE(refused.has_value()) << refused->count();
            continue;
        }
        ASSERT_TRUE(refused.has_value());
        EXPECT_GE(*refused, *c.earliest);
        EXPECT_LE(*refused, c.latest);
    }
}

TEST(UploadRateWindow, LongGapsBetweenNotesAndNoMinimum)
{
    server::UploadWindow window;
    // A note at the start, then none for 40 seconds with all bytes arriving
    // at the end: the last 30 seconds brought them all.
    EXPECT_FALSE(server::belowMinimumRate(window, 0s, 0, 1024));
    EXPECT_FALSE(server::belowMinimumRate(window, 40s, 40 * 1024, 1024));
    EXPECT_EQ(server::bytesInLastWindow(window, 40s, 40 * 1024), 40U * 1024U);
    // 100 seconds more with nothing new: too slow.
    EXPECT_TRUE(server::belowMinimumRate(window, 140s, 40 * 1024, 1024));
    EXPECT_EQ(server::bytesInLastWindow(window, 140s, 40 * 1024), 0U);
    server::UploadWindow none;
    EXPECT_FALSE(server::belowMinimumRate(none, 0s, 0, 0));
    EXPECT_FALSE(server::belowMinimumRate(none, 500s, 0, 0));
}

} // namespace
