// How slow an upload's data may be. The wait of a few seconds for each read
// alone lets one byte every few seconds hold a serving process and its
// unfinished file for days; so once a grace period is over, the data must
// also keep a minimum rate. An average since the start would let an upload
// that sends most of its bytes at once trickle the rest for an hour, so
// what counts is what the last 30 seconds brought. Pure: the serving
// process measures the time and applies the verdict.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <array>

namespace server {

// The first seconds of an upload's data are never judged: a connection may
// start slowly, and a short upload is over before anything is judged.
inline constexpr std::chrono::seconds kUploadRateGrace{30};

// How long after the data phase began an upload that has taken
// `bytesReceived` bytes so far may go on without another byte before its
// average falls below `minBytesPerSecond`: bytesReceived / minBytesPerSecond,
// but never less than the grace. Up to that moment the average is at least
// the minimum; past it, it is below. None when the minimum is 0 (no limit).
// Counts beyond what an image can hold (2^31 bytes) count as that many.
std::optional<std::chrono::nanoseconds> uploadRateDeadline(std::size_t bytesReceived,
                                                           std::int64_t minBytesPerSecond);

} // namespace server

namespace server {

// The window the minimum rate is judged over, once the upload is this old.
inline constexpr std::chrono::seconds kUploadRateWindow = kUploadRateGrace;

// The bytes an upload had taken at each of its last whole seconds, enough
// to say what the last window brought.
struct UploadWindow {
    // totals[s % size]: the count taken by the end of second s of the data
    // phase (the latest seen in it).
    std::array<std::uint64_t, kUploadRateWindow.count() + 2> totals{};
    std::int64_t lastSecond = -1;
    std::uint64_t lastTotal = 0;
};

// The upload has taken `total` bytes in all, `elapsed` after its data phase
// began (calls come with times and totals that never go back).
void noteUploadProgress(UploadWindow &window, std::chrono::nanoseconds elapsed, std::uint64_t total);

// True once the upload is a window old and the last window (between the
// window's length and one second more, ending now) brought fewer than the
// window's worth at `minBytesPerSecond`. Never with a minimum of 0 (no
// limit). Notes the progress first.
bool belowMinimumRate(UploadWindow &window, std::chrono::nanoseconds elapsed, std::uint64_t total,
                      std::int64_t minBytesPerSecond);

// What the last window brought, as judged above (the bytes since the start
// while the upload is younger than the window).
std::uint64_t bytesInLastWindow(const UploadWindow &window, std::chrono::nanoseconds elapsed,
                                std::uint64_t total);

} // namespace server
