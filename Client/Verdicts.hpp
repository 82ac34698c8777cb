// Waiting for the server during an upload: for its verdicts, bounded in
// time and in the bytes taken without one, and for the data to be taken,
// where the server's acknowledgements count as progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Progress.hpp"
#include "Protocol.hpp"
#include "ServerLink.hpp"

namespace upload {

enum class Outcome { Ack, Rst };

// A wait for a verdict: bytes of the server's that came after a verdict,
// kept for the next wait (for an image without data the server sends both
// verdicts back to back, and they can arrive in one read), and the bytes
// taken without a verdict, which are bounded: a server that sends and sends
// without ever giving one would otherwise be read for ever.
struct VerdictWait {
    std::string pending;
    std::size_t unanswered = 0;
};

// The verdict in a reply, if it carries one; bytes past the bound taken
// without a verdict end the program.
std::optional<Outcome> verdictIn(const serverlink::Link &link, const char *buf, std::size_t n, VerdictWait &wait,
                                 const serverlink::Activity &activity);

// Reads replies until one carries a verdict, for at most the silence bound
// in all.
Outcome awaitVerdict(const serverlink::Link &link, char (&buf)[proto::kReceiveBufferSize], VerdictWait &wait,
                     const serverlink::Activity &activity);

// Progress of the data as the connection sees it: bytes it took from the
// client, and of those the bytes the server has acknowledged. Either
// growing is progress; a wait without it ends after the silence bound.
class DataProgress {
public:
    DataProgress(std::int32_t total, std::string file) : meter_(total, std::move(file)) {}

    void taken(std::size_t bytes)
    {
        taken_ += static_cast<std::int64_t>(bytes);
        lastProgress_ = std::chrono::steady_clock::now();
    }
    // Looks at the acknowledgements, redraws the meter and ends the program
    // when nothing moved for the whole bound.
    void check(const serverlink::Link &link, const serverlink::Activity &activity, const VerdictWait &wait);
    // How long a wait may last before the next look.
    [[nodiscard]] int lookEveryMilliseconds() const
    {
        return meter_.enabled() ? static_cast<int>(progress::Meter::kRedrawInterval.count()) : 1000;
    }
    progress::Meter &meter() { return meter_; }

private:
    progress::Meter meter_;
    std::int64_t taken_ = 0;
    std::int64_t acknowledged_ = 0;
    std::chrono::steady_clock::time_point lastProgress_ = std::chrono::steady_clock::now();
};


// The final verdict comes only once the server has every byte; on a slow
// link the data written may take longer than the silence bound to get
// there, so the acknowledgements of the data count as progress, and the
// bound of the whole wait counts from the last of them. What the server
// sends without a verdict is no progress.
Outcome awaitFinalVerdict(const serverlink::Link &link, char (&buf)[proto::kReceiveBufferSize], VerdictWait &wait,
                          DataProgress &progress);

} // namespace upload
