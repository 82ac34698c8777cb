// What a store that was cut short leaves, and keeping a store that has
// begun from being cut short. A serving process holds SIGTERM and SIGINT
// from the start of a commit to its final verdict, so that a stop never
// leaves a client without the verdict for a file that is stored. A named
// temporary that a killed process, or a store that went away, left behind
// is removed by the sweep, as is a probe's file whose process was killed: at
// start and every minute while the server runs, among this host's files,
// those of this process-id namespace's processes that no longer run, and
// those that no process holds (SweepLock.hpp) and that have been unchanged
// for a while: another namespace's (a container killed and started again
// comes back in a new one), the version before's, which named no
// namespace, and this namespace's whose process id is in use again (or is
// another user's, which this process may not signal). Those of other hosts
// are never touched, nor a file that a process holds, or that this process
// cannot open for writing (another user's), nor, on a file system without
// locks, one whose process id says nothing here.
#pragma once

#include <chrono>
#include <signal.h>

namespace server {

// How often the listener has the sweep run.
inline constexpr std::chrono::seconds kSweepInterval{60};

// Removes, in the working directory, the temporaries and probe files of
// this host that were left, as above; one log line for each, which says
// why.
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
