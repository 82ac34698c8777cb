#include "log/LogBudget.hpp"

#include <algorithm>
#include <cstring>
#include <new>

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

std::string textOf(const LogBudget &budget, const BlockKey &key)
{
    if (key == kSharedKey) {
        return "other sources";
    }
    if (const auto named = budget.names.find(key); named != budget.names.end()) {
        return named->second;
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

LogClock::time_point windowStartOf(const LogShare &share)
{
    return LogClock::time_point{LogClock::duration{share.windowStart.load(std::memory_order_relaxed)}};
}

bool anyLeftOut(const LogShare &share)
{
    return std::any_of(share.leftOut.begin(), share.leftOut.end(),
                       [](const std::atomic<std::uint64_t> &n) { return n.load(std::memory_order_relaxed) != 0; });
}

// Takes the counts left out, leaving none.
KindCounts takeLeftOut(LogShare &share)
{
    KindCounts counts{};
    for (std::size_t kind = 0; kind < kLogKinds; ++kind) {
        counts[kind] = share.leftOut[kind].exchange(0, std::memory_order_relaxed);
    }
    return counts;
}

bool windowOver(const LogShare &share, LogClock::time_point now)
{
    return now >= windowStartOf(share) + kLogBudgetWindow;
}

void startWindow(LogShare &share, LogClock::time_point now)
{
    share.windowStart.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    share.bytes.store(0, std::memory_order_relaxed);
}

// A window whose lines were all written starts afresh as soon as it is
// over; one with lines left out stays until the listener tells its summary,
// which it does within a second of the window's end: a window a whole
// window past its end has no listener to tell it (serving processes of a
// listener that has ended go on), and starts afresh all the same, its
// counts kept. Whoever sees it first starts it: two processes at once start
// it alike.
void renewIfOver(LogShare &share, LogClock::time_point now)
{
    LogClock::rep seen = share.windowStart.load(std::memory_order_relaxed);
    const LogClock::rep age = now.time_since_epoch().count() - seen;
    const LogClock::rep window = LogClock::duration{kLogBudgetWindow}.count();
    if (age < window || (anyLeftOut(share) && age < 2 * window)) {
        return;
    }
    if (share.windowStart.compare_exchange_strong(seen, now.time_since_epoch().count(), std::memory_order_relaxed)) {
        share.bytes.store(0, std::memory_order_relaxed);
    }
}

bool busyIntervalOver(const LogShare &share, LogClock::time_point now)
{
    return !share.busyShown || now >= share.lastBusyLine + kBusyLineInterval;
}

// Charges a line to the account's window; false, and nothing charged, when
// it does not fit.
bool charge(LogShare &share, std::size_t bytes, std::size_t bytesPerMinute)
{
    std::uint64_t used = share.bytes.load(std::memory_order_relaxed);
    do {
        if (bytes > bytesPerMinute - std::min<std::uint64_t>(used, bytesPerMinute)) {
            return false;
        }
    } while (!share.bytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void count(LogShare &share, LogKind kind, std::uint64_t n = 1)
{
    share.leftOut[static_cast<std::size_t>(kind)].fetch_add(n, std::memory_order_relaxed);
}

seconds wholeSecondsSince(LogClock::time_point then, LogClock::time_point now)
{
    return std::max(seconds{1}, std::chrono::ceil<seconds>(now - then));
}

LogShare *takeShare(LogBudget &budget, const BlockKey &key, LogClock::time_point now)
{
    LogShare *share = nullptr;
    if (!budget.given.empty()) {
        share = budget.given.back();
        budget.given.pop_back();
    } else {
        share = &budget.shares->blocks[budget.neverUsed++];
    }
    // Made afresh where it lies: the processes that share it see zero
    // counters until the listener hands it to one of them.
    share = new (share) LogShare{};
    share->key = key;
    startWindow(*share, now);
    return share;
}

LogShare &shareFor(LogBudget &budget, const SourceBlock &block, LogClock::time_point now, std::string_view name)
{
    BlockKey key = keyOf(block);
    auto found = budget.blocks.find(key);
    if (found == budget.blocks.end()) {
        // The shared account is one of the blocks tracked.
        if (budget.blocks.size() + 1 >= kMaxLoggedBlocks) {
            key = kSharedKey;
            found = budget.blocks.find(key);
        }
        if (found == budget.blocks.end()) {
            found = budget.blocks.emplace(key, takeShare(budget, key, now)).first;
            if (key != kSharedKey && isCertificateBlock(block) && !name.empty()) {
                budget.names[key] = name;
            }
        }
    }
    return *found->second;
}

constexpr std::string_view kKindNames[kLogKinds] = {
    "connection lines", "busy refusals",        "refused uploads", "upload results",
    "lines of client text", "ended connections", "other lines",
};

std::string countsText(const KindCounts &counts)
{
    std::string text;
    for (std::size_t kind = 0; kind < kLogKinds; ++kind) {
        if (counts[kind] == 0) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += withThousands(counts[kind]) + " " + std::string{kKindNames[kind]};
    }
    return text;
}

// A summary of a block is written when the whole has room for it; else
// what it tells goes to the whole's summary.
void tellOrFold(LogBudget &budget, std::vector<std::string> &lines, std::string line, const KindCounts &counts)
{
    if (charge(budget.shares->whole, line.size(), budget.wholeBytesPerMinute)) {
        lines.push_back(std::move(line));
        return;
    }
    for (std::size_t kind = 0; kind < kLogKinds; ++kind) {
        count(budget.shares->whole, static_cast<LogKind>(kind), counts[kind]);
    }
}

void tellBlock(LogBudget &budget, LogShare &share, LogClock::time_point now, bool final,
               std::vector<std::string> &lines)
{
    const bool over = windowOver(share, now);
    if ((final || over) && anyLeftOut(share)) {
        const seconds window = over ? kLogBudgetWindow : wholeSecondsSince(windowStartOf(share), now);
        const KindCounts counts = takeLeftOut(share);
        tellOrFold(budget, lines, leftOutSummary(textOf(budget, share.key), counts, window), counts);
    }
    if (over) {
        startWindow(share, now);
    }
    if (share.busyHeld > 0 && (final || busyIntervalOver(share, now))) {
        std::string line = busySummary(textOf(budget, share.key), share.busyHeld, wholeSecondsSince(share.lastBusyLine, now));
        if (charge(share, line.size(), budget.bytesPerMinute) &&
            charge(budget.shares->whole, line.size(), budget.wholeBytesPerMinute)) {
            lines.push_back(std::move(line));
        } else {
            count(share, LogKind::BusyRefusal, share.busyHeld);
        }
        share.busyHeld = 0;
        share.lastBusyLine = now;
    }
    if (final && anyLeftOut(share)) {
        const KindCounts counts = takeLeftOut(share);
        tellOrFold(budget, lines,
                   leftOutSummary(textOf(budget, share.key), counts, wholeSecondsSince(windowStartOf(share), now)), counts);
    }
}

void tellWhole(LogBudget &budget, LogClock::time_point now, bool final, std::vector<std::string> &lines)
{
    LogShare &whole = budget.shares->whole;
    const bool over = windowOver(whole, now);
    if ((final || over) && anyLeftOut(whole)) {
        const seconds window = over ? kLogBudgetWindow : wholeSecondsSince(windowStartOf(whole), now);
        // Always written: it is one line a minute, and it is all an
        // operator learns of what the log could not hold.
        lines.push_back(wholeSummary(budget.wholeBytesPerMinute, takeLeftOut(whole), window));
    }
    if (over) {
        startWindow(whole, now);
    }
}

} // namespace

LogBudget::LogBudget() : own_(std::make_unique<LogShares>())
{
    shares = own_.get();
}

LogBudget::LogBudget(LogShares *shared) : shares(shared)
{
    if (shares != nullptr) {
        (void)new (&shares->whole) LogShare{};
    }
}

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
        {"server: ended connection from ", LogKind::Ending},
        {"server: end of connection from ", LogKind::Ending},
        {"server: refused connection from ", LogKind::Connection},
    };
    for (const Start &start : kStarts) {
        if (startsWith(line, start.text)) {
            return start.kind;
        }
    }
    return LogKind::Other;
}

bool alwaysWritten(std::string_view line)
{
    return startsWith(line, "stored ") || startsWith(line, "Imagetransmittion ended succesfully up!");
}

LineVerdict admitLine(LogBudget &budget, const SourceBlock &block, LogKind kind, std::size_t bytes,
                      LogClock::time_point now, std::string_view name)
{
    LogShare &share = shareFor(budget, block, now, name);
    renewIfOver(share, now);
    if (kind == LogKind::BusyRefusal) {
        if (!busyIntervalOver(share, now)) {
            ++share.busyHeld;
            return LineVerdict::Hold;
        }
        share.busyShown = true;
        share.lastBusyLine = now;
    }
    return admitLine(budget, &share, kind, bytes, now, false);
}

LineVerdict admitLine(const LogBudget &budget, LogShare *share, LogKind kind, std::size_t bytes,
                      LogClock::time_point now, bool always)
{
    LogShare &whole = budget.shares->whole;
    renewIfOver(whole, now);
    if (share != nullptr) {
        renewIfOver(*share, now);
    }
    if (always) {
        if (share != nullptr) {
            share->bytes.fetch_add(bytes, std::memory_order_relaxed);
        }
        whole.bytes.fetch_add(bytes, std::memory_order_relaxed);
        return LineVerdict::Write;
    }
    if (share != nullptr && !charge(*share, bytes, budget.bytesPerMinute)) {
        count(*share, kind);
        return LineVerdict::LeaveOut;
    }
    if (!charge(whole, bytes, budget.wholeBytesPerMinute)) {
        if (share != nullptr) {
            share->bytes.fetch_sub(bytes, std::memory_order_relaxed);
        }
        count(whole, kind);
        return LineVerdict::LeaveOut;
    }
    return LineVerdict::Write;
}

LogShare *holdShare(LogBudget &budget, const SourceBlock &block, LogClock::time_point now, std::string_view name)
{
    LogShare &share = shareFor(budget, block, now, name);
    ++share.holders;
    return &share;
}

void releaseShare(LogBudget &budget, const SourceBlock &block)
{
    auto found = budget.blocks.find(keyOf(block));
    if (found == budget.blocks.end()) {
        found = budget.blocks.find(kSharedKey);
    }
    if (found != budget.blocks.end() && found->second->holders > 0) {
        --found->second->holders;
    }
}

bool budgetHolds(const LogBudget &budget)
{
    return !budget.blocks.empty() || anyLeftOut(budget.shares->whole);
}

std::vector<std::string> dueLines(LogBudget &budget, LogClock::time_point now, bool final)
{
    std::vector<std::string> lines;
    for (auto it = budget.blocks.begin(); it != budget.blocks.end();) {
        LogShare &share = *it->second;
        tellBlock(budget, share, now, final, lines);
        // Nothing left to tell, nothing to hold back and nobody charging
        // it: a fresh account would decide the same.
        const bool idle = share.bytes.load(std::memory_order_relaxed) == 0 && !anyLeftOut(share) &&
                          share.busyHeld == 0 && busyIntervalOver(share, now) && share.holders == 0;
        if (idle) {
            budget.given.push_back(&share);
            budget.names.erase(it->first);
            it = budget.blocks.erase(it);
        } else {
            ++it;
        }
    }
    tellWhole(budget, now, final, lines);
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
    return "from " + std::string{block} + ": " + countsText(counts) + " not shown in the last " +
           std::to_string(window.count()) + " s\n";
}

std::string wholeSummary(std::size_t bytesPerMinute, const KindCounts &counts, std::chrono::seconds window)
{
    return "server: the log's budget of " + withThousands(bytesPerMinute) + " bytes a minute was spent: " +
           countsText(counts) + " not shown in the last " + std::to_string(window.count()) + " s\n";
}

std::string busySummary(std::string_view block, std::uint64_t count, std::chrono::seconds since)
{
    return "server: busy: refused " + withThousands(count) + " more connections from " + std::string{block} +
           " in the last " + std::to_string(since.count()) + " s\n";
}

} // namespace server
