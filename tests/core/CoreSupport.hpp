// Small helpers shared by the core integration tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "TestSupport.hpp"

namespace core_support {

// The newline is part of both texts, so a half-written line is not counted yet.
inline const std::string kWaitingLine = "server: waiting for connections...\n";
inline const std::string kConnectedLine = "server: got connection from 127.0.0.1\n";

// Counts matches that do not overlap: the search resumes behind each match, so "aa" occurs twice
// in "aaaa", not three times. `part` must not be empty, or the search could not advance.
inline int countOf(std::string_view text, std::string_view part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Waits until `part` occurs at least `count` times in the file.
inline bool waitForCount(const std::string &path, std::string_view part, int count,
                         std::chrono::milliseconds wait = testing_support::kDefaultWait)
{
    const auto deadline = testing_support::Clock::now() + wait;
    for (;;) {
        // The whole file is read afresh each round, so occurrences from before the call count
        // towards `count` too.
        if (countOf(testing_support::readFile(path), part) >= count) {
            return true;
        }
        // Checked only after a look at the file, so even a wait of zero looks once.
        if (testing_support::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The same for what a process wrote to a pipe.
inline bool waitForCount(testing_support::OutputCollector &output, std::string_view part, int count,
                         std::chrono::milliseconds wait = testing_support::kDefaultWait)
{
    const auto deadline = testing_support::Clock::now() + wait;
    while (countOf(output.text(), part) < count) {
        // Once the output has ended, waiting out the deadline is pointless; a last count decides.
        if (output.ended() || testing_support::Clock::now() >= deadline) {
            return countOf(output.text(), part) >= count;
        }
        output.pump(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace core_support
