// Starting the real programs, shared by the tests and the benchmark.
#pragma once

#include <cstdint>
#include <optional>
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

// How a test may set a program up beyond its streams.
struct Setup {
    // Of 0, 1 and 2: closed once the streams are in place.
    std::vector<int> closedStandardDescriptors;
    std::optional<std::uint64_t> fileSizeLimit; // RLIMIT_FSIZE in bytes
    std::optional<unsigned> user;               // user and group id to run as (needs root)
    std::optional<std::uint64_t> processLimit;  // RLIMIT_NPROC, counted for that user
    // A socket handed over as a service manager hands it: descriptor 3,
    // with LISTEN_FDS=1 and LISTEN_PID set to the program's own id.
    std::optional<int> passedSocket;
};

// Runs argv[0] with `streams` as descriptors 0 to 2 and nothing else open,
// in `workingDirectory` unless it is empty, with SIGPIPE at its default.
// Everything is prepared before the fork, so callers with threads are safe:
// the child only makes async-signal-safe calls. Returns the PID. The child
// ends with status 127 when exec fails, 126 when chdir does, 125 when the
// file-size or process limit cannot be set and 124 when the user cannot be
// taken.
// Throws when fork fails.
pid_t start(const std::vector<std::string> &argv, const std::string &workingDirectory,
            Streams streams, const Setup &setup = {});

} // namespace spawn
