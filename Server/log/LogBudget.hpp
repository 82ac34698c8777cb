// The log's budget: what one source block (an IPv4 address, an IPv6 /64 by
// default) may put in the log, whatever its clients do, and what the whole
// server may, however many blocks there are. Like a journal's rate limit it
// sits in front of every write: each line is counted against its block's
// share of the minute and against the whole's; a line past either is counted
// instead of written, and once a minute at most one line per block, and one
// for the whole, says how many were left out and of which kinds. A block's
// busy refusals come as one line per 10 s at most, with the count since the
// last. The line that says an upload was stored is always written: each
// stands for a file on the disk, so the disk bounds them.
//
// The accounts live in memory every process of the server shares (mapped
// before the first fork); only atomic counters are shared, and no lock: a
// process killed halfway through a line leaves nothing held. The listener
// alone opens and forgets accounts and tells the summaries; a serving
// process charges its lines to the account the listener handed it at its
// fork. Pure: lines, accounts and times in, verdicts and summary lines out.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/SourceBlock.hpp"

namespace server {

// Far more than any honest client causes in a minute (a thousand uploads
// are about 200 KiB of lines), far less than a flood can: one block fills a
// disk no faster than 1.4 GiB a day.
inline constexpr std::size_t kLogBytesPerMinute = std::size_t{1024} * 1024;
// The whole log's default (--log-budget): eight blocks flooding at once, or
// tens of thousands of honest uploads a minute; at most 11 GiB a day.
inline constexpr std::size_t kWholeLogBytesPerMinute = std::size_t{8} * 1024 * 1024;
inline constexpr std::chrono::seconds kLogBudgetWindow{60};
// A block that is refused again and again gets one busy line per interval.
inline constexpr std::chrono::seconds kBusyLineInterval{10};
// Blocks tracked at once; beyond, new blocks share one account, so that many
// blocks together cannot grow the server's memory without bound.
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

// The lines written whatever the budget says: the fixed line of a stored
// upload and the one after it that names the file.
bool alwaysWritten(std::string_view line);

using LogClock = std::chrono::steady_clock;
using KindCounts = std::array<std::uint64_t, kLogKinds>;

// A block as a map key: its 16 bytes and its prefix length.
using BlockKey = std::array<unsigned char, 17>;

// One account of the minute. The counters are shared by every process;
// the rest is the listener's alone.
struct LogShare {
    std::atomic<LogClock::rep> windowStart{0};
    std::atomic<std::uint64_t> bytes{0}; // written in the window
    std::array<std::atomic<std::uint64_t>, kLogKinds> leftOut{}; // counted, not written
    // The listener's: whose it is, how many running serving processes
    // charge it, and its busy refusals.
    BlockKey key{};
    int holders = 0;
    bool busyShown = false; // a busy line was written at lastBusyLine
    LogClock::time_point lastBusyLine{};
    std::uint64_t busyHeld = 0; // busy refusals since then, not yet told
};

// What the processes share: the whole log's account and one per block.
// Zero bytes are empty accounts, so a fresh anonymous mapping is one, and
// only the pages of accounts in use are ever touched.
struct LogShares {
    LogShare whole;
    std::array<LogShare, kMaxLoggedBlocks> blocks;
};

struct LogBudget {
    // Accounts in memory of its own, for a single process.
    LogBudget();
    // Accounts in `shared` (zero bytes, or accounts of this budget's);
    // none at all for a null one, until another budget is assigned.
    explicit LogBudget(LogShares *shared);

    std::size_t bytesPerMinute = kLogBytesPerMinute;
    std::size_t wholeBytesPerMinute = kWholeLogBytesPerMinute;
    LogShares *shares = nullptr;
    // The listener's index of the accounts in use, and those it gave back.
    std::map<BlockKey, LogShare *> blocks;
    // How the summaries name the accounts whose key gives no text back (a
    // certificate's name: core/SourceBlock.hpp), kept as long as they are.
    std::map<BlockKey, std::string> names;
    std::vector<LogShare *> given;
    std::size_t neverUsed = 0;

private:
    std::unique_ptr<LogShares> own_;
};

enum class LineVerdict {
    Write,   // within the shares: write it
    Hold,    // a busy refusal within the interval: told by the next busy line
    LeaveOut // past a share: counted for the minute's summary
};

// The listener: counts a line of `bytes` bytes (as it will be written) of
// `kind` from `block` at `now`. `name`: how the summaries name a block whose
// text its key cannot give (a certificate's name, "cert alice"); ignored
// for an address block.
LineVerdict admitLine(LogBudget &budget, const SourceBlock &block, LogKind kind, std::size_t bytes,
                      LogClock::time_point now, std::string_view name = {});

// Any process: counts a line against an account the listener handed it
// (`share`, or none for a line of no client: only the whole's then).
// `always`: written whatever the shares say, and counted all the same.
LineVerdict admitLine(const LogBudget &budget, LogShare *share, LogKind kind, std::size_t bytes,
                      LogClock::time_point now, bool always);

// The listener, as it starts a serving process for a client of `block`: the
// account it is to charge, kept while the process runs.
LogShare *holdShare(LogBudget &budget, const SourceBlock &block, LogClock::time_point now,
                    std::string_view name = {});
// The serving process has ended: every line of it is counted.
void releaseShare(LogBudget &budget, const SourceBlock &block);

// Whether the budget holds anything it may have to tell: accounts in use,
// or lines the whole left out.
bool budgetHolds(const LogBudget &budget);

// The listener: the lines that are due at `now`: a busy line per block
// whose interval is over and that was refused since, a summary per block
// whose minute is over and had lines left out, and one for the whole;
// blocks with nothing left to tell and no serving process are forgotten.
// `final` tells everything still held, due or not (the server is about to
// end). Busy lines count against their block's share and the whole's;
// summaries of blocks count against the whole's, and what does not fit is
// told with the whole's.
std::vector<std::string> dueLines(LogBudget &budget, LogClock::time_point now, bool final = false);

// "57,950": a count as an operator reads it.
std::string withThousands(std::uint64_t count);

// "from 2001:db8:1::/64: 57,950 refused uploads, 3,100 busy refusals not
// shown in the last 60 s\n"; only the kinds with a count are named.
std::string leftOutSummary(std::string_view block, const KindCounts &counts, std::chrono::seconds window);

// "server: the log's budget of 8,388,608 bytes a minute was spent: 1,200
// refused uploads not shown in the last 60 s\n".
std::string wholeSummary(std::size_t bytesPerMinute, const KindCounts &counts, std::chrono::seconds window);

// "server: busy: refused 3,100 more connections from 2001:db8:1::/64 in the
// last 10 s\n".
std::string busySummary(std::string_view block, std::uint64_t count, std::chrono::seconds since);

} // namespace server
