// The log's budget per source block: what one block (an IPv4 address, an
// IPv6 /64 by default) may put in the log, whatever its clients do. Like a
// journal's rate limit it sits in front of the writer: each line is counted
// against its block's share of the minute, a block past it has its lines
// counted instead of written, and once a minute at most one line says how
// many were left out and of which kinds. A block's busy refusals come as one
// line per 10 s at most, with the count since the last. Pure: lines, blocks
// and times in, verdicts and summary lines out; the log's writer applies them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/SourceBlock.hpp"

namespace server {

// Far more than any honest client causes in a minute (a thousand uploads
// are about 200 KiB of lines), far less than a flood can: one block fills a
// disk no faster than 1.4 GiB a day.
inline constexpr std::size_t kLogBytesPerMinute = std::size_t{1024} * 1024;
inline constexpr std::chrono::seconds kLogBudgetWindow{60};
// A block that is refused again and again gets one busy line per interval.
inline constexpr std::chrono::seconds kBusyLineInterval{10};
// Blocks tracked at once; beyond, new blocks share one account, so that many
// blocks together cannot grow the writer's memory without bound.
inline constexpr std::size_t kMaxLoggedBlocks = 65536;

// What a line is about, as the summaries name it.
enum class LogKind : std::uint8_t {
    Connection,    // "server: got connection from ..."
    BusyRefusal,   // "server: busy: ..."
    RefusedUpload, // "upload refused: ..."
    Result,        // an upload's outcome
    ClientText,    // unknown lines, upload names, the notice of their cap
    Ending,        // a connection ended by a failed read or a time-out
    Other,
};
inline constexpr std::size_t kLogKinds = 7;

LogKind kindOfLine(std::string_view line);

using LogClock = std::chrono::steady_clock;
using KindCounts = std::array<std::uint64_t, kLogKinds>;

struct BlockLedger {
    LogClock::time_point windowStart{};
    std::size_t bytes = 0;    // written in the window
    KindCounts leftOut{};     // counted, not written, in the window
    bool busyShown = false;   // a busy line was written at lastBusyLine
    LogClock::time_point lastBusyLine{};
    std::uint64_t busyHeld = 0; // busy refusals since then, not yet told
};

// A block as a map key: its 16 bytes and its prefix length.
using BlockKey = std::array<unsigned char, 17>;

struct LogBudget {
    std::size_t bytesPerMinute = kLogBytesPerMinute;
    std::map<BlockKey, BlockLedger> blocks;
};

enum class LineVerdict {
    Write,   // within the block's share: write it
    Hold,    // a busy refusal within the interval: told by the next busy line
    LeaveOut // past the share: counted for the minute's summary
};

// Counts a line of `bytes` bytes (as it will be written) of `kind` from
// `block` at `now`.
LineVerdict admitLine(LogBudget &budget, const SourceBlock &block, LogKind kind, std::size_t bytes,
                      LogClock::time_point now);

// The lines that are due at `now`: a busy line per block whose interval is
// over and that was refused since, and a summary per block whose minute is
// over and had lines left out; blocks with nothing left to tell are
// forgotten. `final` tells everything still held, due or not (the writer is
// about to end). Busy lines count against their block's share; summaries do
// not.
std::vector<std::string> dueLines(LogBudget &budget, LogClock::time_point now, bool final = false);

// "57,950": a count as an operator reads it.
std::string withThousands(std::uint64_t count);

// "from 2001:db8:1::/64: 57,950 refused uploads, 3,100 busy refusals not
// shown in the last 60 s\n"; only the kinds with a count are named.
std::string leftOutSummary(std::string_view block, const KindCounts &counts, std::chrono::seconds window);

// "server: busy: refused 3,100 more connections from 2001:db8:1::/64 in the
// last 10 s\n".
std::string busySummary(std::string_view block, std::uint64_t count, std::chrono::seconds since);

} // namespace server
