// How slow an upload's data may be. The wait of a few seconds for each read
// alone lets one byte every few seconds hold a serving process and its
// unfinished file for days; so once a grace period is over, the data must
// also have kept a minimum average rate since the data phase began. Pure:
// the serving process measures the time and applies the deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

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
