// The progress meter of an upload: one line on standard error, only when
// that is a terminal, only for uploads that last, redrawn in place.
#pragma once

#include <chrono>
#include <cstdint>

namespace progress {

class Meter {
public:
    // The meter of one data phase of `total` bytes, which starts now.
    explicit Meter(std::int64_t total);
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

    static constexpr std::chrono::milliseconds kRedrawInterval{100};
    static constexpr std::chrono::milliseconds kQuietStart{1000};

private:
    using Clock = std::chrono::steady_clock;
    std::int64_t total_;
    bool enabled_;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
};

} // namespace progress
