#include "log/LogBudget.hpp"

#include <algorithm>
#include <cstring>

namespace server {
namespace {

using std::chrono::seconds;

// The account that blocks beyond kMaxLoggedBlocks share: a prefix length no
// block has.
constexpr BlockKey kSharedKey = {};

BlockKey keyOf(const SourceBlock &block)
{
    BlockKey key{};
    std::memcpy(key.data(), block.address, sizeof block.address);
    key[16] = static_cast<unsigned char>(block.prefixLength);
    return key;
}

std::string textOf(const BlockKey &key)
{
    if (key == kSharedKey) {
        return "other sources";
    }
    SourceBlock block;
    std::memcpy(block.address, key.data(), sizeof block.address);
    block.prefixLength = key[16];
    return sourceBlockText(block);
}

bool startsWith(std::string_view line, std::string_view start)
{
    return line.substr(0, start.size()) == start;
}

bool anyLeftOut(const BlockLedger &ledger)
{
    return std::any_of(ledger.leftOut.begin(), ledger.leftOut.end(), [](std::uint64_t n) { return n != 0; });
}

bool windowOver(const BlockLedger &ledger, LogClock::time_point now)
{
    return now >= ledger.windowStart + kLogBudgetWindow;
}

bool busyIntervalOver(const BlockLedger &ledger, LogClock::time_point now)
{
    return !ledger.busyShown || now >= ledger.lastBusyLine + kBusyLineInterval;
}

// Charges a line to the ledger's window; false when it does not fit.
bool charge(BlockLedger &ledger, std::size_t bytes, std::size_t bytesPerMinute)
{
    if (bytes > bytesPerMinute - std::min(ledger.bytes, bytesPerMinute)) {
        return false;
    }
    ledger.bytes += bytes;
    return true;
}

seconds wholeSecondsSince(LogClock::time_point then, LogClock::time_point now)
{
    return std::max(seconds{1}, std::chrono::ceil<seconds>(now - then));
}

BlockLedger &ledgerFor(LogBudget &budget, const SourceBlock &block, LogClock::time_point now)
{
    BlockKey key = keyOf(block);
    auto found = budget.blocks.find(key);
    if (found == budget.blocks.end()) {
        // The shared account is one of the blocks tracked.
        if (budget.blocks.size() + 1 >= kMaxLoggedBlocks) {
            key = kSharedKey;
        }
        found = budget.blocks.try_emplace(key).first;
        if (found->second.windowStart == LogClock::time_point{}) {
            found->second.windowStart = now;
        }
    }
    return found->second;
}

constexpr std::string_view kKindNames[kLogKinds] = {
    "connection lines", "busy refusals",        "refused uploads", "upload results",
    "lines of client text", "ended connections", "other lines",
};

} // namespace

LogKind kindOfLine(std::string_view line)
{
    struct Start {
        std::string_view text;
        LogKind kind;
    };
    static constexpr Start kStarts[] = {
        {"server: got connection from ", LogKind::Connection},
        {"server: busy: ", LogKind::BusyRefusal},
        {"upload refused: ", LogKind::RefusedUpload},
        {"Imagetransmittion ended succesfully up!", LogKind::Result},
        {"less image bytes then expected", LogKind::Result},
        {"stored ", LogKind::Result},
        {"not stored ", LogKind::Result},
        {"unknown command: ", LogKind::ClientText},
        {"upload name: ", LogKind::ClientText},
        {"further text from ", LogKind::ClientText},
        {"Sended Timeout to client", LogKind::Ending},
        {"reading stream message", LogKind::Ending},
        {"server: closed connection from ", LogKind::Ending},
    };
    for (const Start &start : kStarts) {
        if (startsWith(line, start.text)) {
            return start.kind;
        }
    }
    return LogKind::Other;
}

LineVerdict admitLine(LogBudget &budget, const SourceBlock &block, LogKind kind, std::size_t bytes,
                      LogClock::time_point now)
{
    BlockLedger &ledger = ledgerFor(budget, block, now);
    // A window whose lines were all written starts afresh; one with lines
    // left out stays until its summary is told.
    if (windowOver(ledger, now) && !anyLeftOut(ledger)) {
        ledger.windowStart = now;
        ledger.bytes = 0;
    }
    if (kind == LogKind::BusyRefusal) {
        if (!busyIntervalOver(ledger, now)) {
            ++ledger.busyHeld;
            return LineVerdict::Hold;
        }
        ledger.busyShown = true;
        ledger.lastBusyLine = now;
    }
    if (!charge(ledger, bytes, budget.bytesPerMinute)) {
        ++ledger.leftOut[static_cast<std::size_t>(kind)];
        return LineVerdict::LeaveOut;
    }
    return LineVerdict::Write;
}

std::vector<std::string> dueLines(LogBudget &budget, LogClock::time_point now, bool final)
{
    std::vector<std::string> lines;
    for (auto it = budget.blocks.begin(); it != budget.blocks.end();) {
        BlockLedger &ledger = it->second;
        const bool over = windowOver(ledger, now);
        if ((final || over) && anyLeftOut(ledger)) {
            const seconds window = over ? kLogBudgetWindow : wholeSecondsSince(ledger.windowStart, now);
            lines.push_back(leftOutSummary(textOf(it->first), ledger.leftOut, window));
            ledger.leftOut = {};
        }
        if (over) {
            ledger.windowStart = now;
            ledger.bytes = 0;
        }
        if (ledger.busyHeld > 0 && (final || busyIntervalOver(ledger, now))) {
            std::string line = busySummary(textOf(it->first), ledger.busyHeld,
                                           wholeSecondsSince(ledger.lastBusyLine, now));
            if (charge(ledger, line.size(), budget.bytesPerMinute)) {
                lines.push_back(std::move(line));
            } else {
                ledger.leftOut[static_cast<std::size_t>(LogKind::BusyRefusal)] += ledger.busyHeld;
            }
            ledger.busyHeld = 0;
            ledger.lastBusyLine = now;
        }
        if (final && anyLeftOut(ledger)) {
            lines.push_back(leftOutSummary(textOf(it->first), ledger.leftOut,
                                           wholeSecondsSince(ledger.windowStart, now)));
            ledger.leftOut = {};
        }
        // Nothing left to tell and nothing to hold back: a fresh ledger
        // would decide the same.
        const bool idle = ledger.bytes == 0 && !anyLeftOut(ledger) && ledger.busyHeld == 0 &&
                          busyIntervalOver(ledger, now);
        it = idle ? budget.blocks.erase(it) : std::next(it);
    }
    return lines;
}

std::string withThousands(std::uint64_t count)
{
    std::string digits = std::to_string(count);
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, ',');
    }
    return digits;
}

std::string leftOutSummary(std::string_view block, const KindCounts &counts, std::chrono::seconds window)
{
    std::string line = "from " + std::string{block} + ": ";
    bool first = true;
    for (std::size_t kind = 0; kind < kLogKinds; ++kind) {
        if (counts[kind] == 0) {
            continue;
        }
        if (!first) {
            line += ", ";
        }
        first = false;
        line += withThousands(counts[kind]) + " " + std::string{kKindNames[kind]};
    }
    return line + " not shown in the last " + std::to_string(window.count()) + " s\n";
}

std::string busySummary(std::string_view block, std::uint64_t count, std::chrono::seconds since)
{
    return "server: busy: refused " + withThousands(count) + " more connections from " + std::string{block} +
           " in the last " + std::to_string(since.count()) + " s\n";
}

} // namespace server
