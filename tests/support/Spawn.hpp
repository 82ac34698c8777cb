// Starting the real programs, shared by the tests and the benchmark.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace spawn {

// The descriptors that become the child's standard input, output and error.
struct Streams {
    int in;
    int out;
    int err;
};

// Runs argv[0] with `streams` as descriptors 0 to 2 and nothing else open,
// in `workingDirectory` unless it is empty, with SIGPIPE at its default.
// Everything is prepared before the fork, so callers with threads are safe:
// the child only makes async-signal-safe calls. Returns the PID; a failed
// exec ends the child with status 127, a failed chdir with 126. Throws when
// fork fails.
pid_t start(const std::vector<std::string> &argv, const std::string &workingDirectory,
            Streams streams);

} // namespace spawn
