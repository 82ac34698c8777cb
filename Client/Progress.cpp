#include "Progress.hpp"

#include <string>

#include <sys/ioctl.h>
#include <unistd.h>

#include "ClientLogic.hpp"
#include "Wire.hpp"

namespace progress {
namespace {

// "\r" back to the margin, "ESC [ K" erases to the end of the line.
constexpr std::string_view kErase = "\r\033[K";

void writeToTerminal(std::string_view text)
{
    // A terminal that cannot take the meter loses it; nothing else depends
    // on it.
    (void)wire::writeAll(STDERR_FILENO, text.data(), text.size());
}

// The terminal's width in columns; 0 when unknown.
std::size_t terminalColumns()
{
    struct winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
        return size.ws_col;
    }
    return 0;
}

} // namespace

Meter::Meter(std::int64_t total, std::string file)
    : total_(total), file_(std::move(file)), enabled_(::isatty(STDERR_FILENO) == 1), start_(Clock::now()), lastDraw_(start_ - kRedrawInterval)
{
}

void Meter::update(std::int64_t done)
{
    if (!enabled_) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - start_ < kQuietStart || now - lastDraw_ < kRedrawInterval) {
        return;
    }
    const std::chrono::duration<double> elapsed = now - start_;
    // A line as wide as the terminal would wrap, and "\r" would then erase
    // only its last row.
    const std::string line =
        client::fitToWidth(client::formatProgress(file_, done, total_, elapsed.count()), terminalColumns());
    writeToTerminal(std::string(kErase) + line);
    drawn_ = true;
    lastDraw_ = now;
}

void Meter::clear()
{
    if (drawn_) {
        writeToTerminal(kErase);
        drawn_ = false;
    }
}

void Meter::summarize(double elapsedSeconds)
{
    if (!enabled_) {
        return;
    }
    clear();
    writeToTerminal(client::fitToWidth(client::formatSummary(file_, total_, elapsedSeconds), terminalColumns()) +
                    "\n");
}

} // namespace progress
