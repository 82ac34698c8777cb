#include "Verdicts.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <poll.h>

#include "ClientLogic.hpp"

namespace upload {
namespace {

using Clock = std::chrono::steady_clock;
using serverlink::Activity;
using serverlink::Link;

constexpr Activity kAwaitingFinalVerdict{"waiting for the final verdict", true, true};

// The line for a wait that saw bytes but no verdict until its end.
[[noreturn]] void reportNoVerdict(const Link &link, const Activity &activity)
{
    serverlink::reportProblem(link, "no verdict within " + std::to_string(serverlink::kSilenceSeconds) +
                                        " seconds while " + std::string(activity.doing) +
                                        "; the upload did not complete");
}

} // namespace

// The verdict in a reply, if it carries one.
std::optional<Outcome> verdictIn(const Link &link, const char *buf, std::size_t n, VerdictWait &wait,
                                 const Activity &activity)
{
    const client::FoundVerdict found = client::findVerdict(buf, n);
    if (found.verdict == client::Verdict::None) {
        // The count adds up over replies until a verdict resets it; reaching the bound exactly is
        // still allowed, one byte more is not.
        wait.unanswered += n;
        if (wait.unanswered > serverlink::kMaxUnansweredBytes) {
            serverlink::reportProblem(link, "the server sent more than " +
                                                std::to_string(serverlink::kMaxUnansweredBytes / 1024) +
                                                " KiB without a verdict while " + std::string(activity.doing) +
                                                "; the upload did not complete");
        }
        return std::nullopt;
    }
    // Bytes from found.end on are kept: with n 10 and end 4, the last 6 wait for the next call.
    wait.pending.assign(buf + found.end, n - found.end);
    wait.unanswered = 0;
    return found.verdict == client::Verdict::Ack ? Outcome::Ack : Outcome::Rst;
}

// Reads replies until one carries a verdict, for at most the silence bound
// in all.
Outcome awaitVerdict(const Link &link, char (&buf)[proto::kReceiveBufferSize], VerdictWait &wait,
                     const Activity &activity)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(serverlink::kSilenceSeconds);
    for (;;) {
        std::size_t n = wait.pending.size();
        if (n > 0) {
            wait.pending.copy(buf, n);
            wait.pending.clear();
        } else {
            // A server that has talked without a verdict was not silent.
            if (wait.unanswered > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                const std::optional<short> ready =
                    left.count() > 0 ? serverlink::watch(link, POLLIN, static_cast<int>(left.count()))
                                     : std::optional<short>(0);
                if (!ready) {
                    serverlink::reportInterrupted(link, activity);
                }
                if (*ready == 0) {
                    reportNoVerdict(link, activity);
                }
            }
            n = serverlink::receiveBy(link, buf, activity, deadline);
        }
        if (const std::optional<Outcome> verdict = verdictIn(link, buf, n, wait, activity)) {
            return *verdict;
        }
    }
}

void DataProgress::check(const Link &link, const Activity &activity, const VerdictWait &wait)
{
    const std::size_t unacknowledged = serverlink::unacknowledged(link.sock);
    // Bytes taken less those still unacknowledged: 100000 taken with 30000 outstanding gives
    // 70000. The difference is signed and only a new high counts, so a lower value neither moves
    // the meter back nor renews the time limit.
    const std::int64_t acknowledged = taken_ - static_cast<std::int64_t>(unacknowledged);
    if (acknowledged > acknowledged_) {
        acknowledged_ = acknowledged;
        lastProgress_ = Clock::now();
    }
    meter_.update(acknowledged_);
    // taken() renews lastProgress_ too, so the limit runs from the later of the last write and the
    // last new acknowledgement.
    if (Clock::now() - lastProgress_ >= std::chrono::seconds(serverlink::kSilenceSeconds)) {
        meter_.clear();
        if (wait.unanswered > 0) {
            reportNoVerdict(link, activity);
        }
        serverlink::reportSilence(link, activity);
    }
}

Outcome awaitFinalVerdict(const Link &link, char (&buf)[proto::kReceiveBufferSize], VerdictWait &wait,
                          DataProgress &progress)
{
    for (;;) {
        if (!wait.pending.empty()) {
            const std::size_t n = wait.pending.size();
            wait.pending.copy(buf, n);
            wait.pending.clear();
            if (const std::optional<Outcome> verdict = verdictIn(link, buf, n, wait, kAwaitingFinalVerdict)) {
                progress.meter().clear();
                return *verdict;
            }
        }
        progress.check(link, kAwaitingFinalVerdict, wait);
        const std::optional<short> ready = serverlink::watch(link, POLLIN, progress.lookEveryMilliseconds());
        if (!ready) {
            progress.meter().clear();
            serverlink::reportInterrupted(link, kAwaitingFinalVerdict);
        }
        if (*ready == 0) {
            continue;
        }
        // Something is there (or the end): this read does not wait.
        const std::size_t n = serverlink::receiveBy(link, buf, kAwaitingFinalVerdict,
                                                    Clock::now() + std::chrono::seconds(serverlink::kSilenceSeconds));
        if (const std::optional<Outcome> verdict = verdictIn(link, buf, n, wait, kAwaitingFinalVerdict)) {
            progress.meter().clear();
            return *verdict;
        }
    }
}

} // namespace upload
