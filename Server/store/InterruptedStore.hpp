// What a store that was cut short leaves, and keeping a store that has
// begun from being cut short. A serving process holds SIGTERM and SIGINT
// from the start of a commit to its final verdict, so that a stop never
// leaves a client without the verdict for a file that is stored. A named
// temporary that a killed process, or a store that went away, left behind
// is removed by the sweep, as is a probe's file whose process was killed: at
// start and every minute while the server runs, the files of this host's and
// this process-id namespace's processes that no longer run. Those of other
// hosts and namespaces (whose processes cannot be seen from here) and of
// running processes are never touched, nor those of processes this one may
// not signal (another user's server on the same directory).
#pragma once

#include <chrono>
#include <signal.h>

namespace server {

// How often the listener has the sweep run.
inline constexpr std::chrono::seconds kSweepInterval{60};

// Removes, in the working directory, the temporaries and probe files of
// this host's and namespace's processes that no longer run; one log line for
// each.
void sweepDeadTemporaries();

// Holds the stop signals while it lives; one that came meanwhile acts at
// the end.
class StopsHeld {
public:
    StopsHeld();
    ~StopsHeld();
    StopsHeld(const StopsHeld &) = delete;
    StopsHeld &operator=(const StopsHeld &) = delete;

private:
    sigset_t previous_{};
    bool held_ = false;
};

} // namespace server
