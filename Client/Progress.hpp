// The progress meter of an upload: one line on standard error, only when
// that is a terminal, only for uploads that last, redrawn in place, never
// as wide as the terminal. Once the data is across it leaves one line with
// the size, the average rate and the time taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace progress {

class Meter {
public:
    // The meter of one data phase of `total` bytes of `file` (as shown),
    // which starts now.
    Meter(std::int64_t total, std::string file);
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;
    ~Meter() { clear(); }

    // Whether it may ever draw; the caller then looks in more often.
    [[nodiscard]] bool enabled() const { return enabled_; }
    // Redraws with `done` bytes taken by the server, at most every
    // kRedrawInterval and only once the data phase has lasted kQuietStart.
    void update(std::int64_t done);
    // Erases the line, so the next text starts at the left margin of an
    // empty line. Called before anything else is written.
    void clear();
    // Leaves the line that sums the upload up, on a line of its own.
    void summarize(double elapsedSeconds);

    static constexpr std::chrono::milliseconds kRedrawInterval{100};
    static constexpr std::chrono::milliseconds kQuietStart{1000};

private:
    using Clock = std::chrono::steady_clock;
    std::int64_t total_;
    std::string file_;
    bool enabled_;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
};

} // namespace progress
