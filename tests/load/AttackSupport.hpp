// Pieces of the attack test: what it reads off the system (free space, a
// file's blocks, a process's limit), who the server runs as so that a
// process limit binds it, and a wait that keeps the server's error stream
// drained and counts its serving processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "Attacker.hpp"
#include "TestSupport.hpp"

namespace attack_testing {

namespace ts = testing_support;

// Bytes free to unprivileged users on the file system of `path`.
std::uint64_t freeBytes(const std::string &path);
// The bytes of the blocks a file takes.
std::uint64_t blocksOf(const std::string &path);
// The soft limit on processes of a running process, as /proc shows it.
std::string processLimitOf(pid_t pid);
// What the attacker saw, for a failure message.
std::string describe(const attack::Report &r);

// Who the server runs as, so that the process limit counts only what this
// test starts: RLIMIT_NPROC binds no process of the real root, but it binds
// uid 0 of a user namespace that stands for an ordinary user, and counts
// there only the processes of that namespace.
struct ServerUser {
    std::optional<unsigned> user; // a user of its own; none: the caller
    std::string unavailable;      // why no such arrangement can be had
};
ServerUser serverUser();

// Waits for a condition, keeping the server's error stream drained and
// counting its serving processes now and then. Each wait has its own
// bound: a loaded machine makes every step slower, and a cap on the whole
// test would cut short a late step that was doing well.
class Watch {
public:
    explicit Watch(ts::Process &server) : server_(server) {}
    bool until(const std::function<bool()> &done, std::chrono::milliseconds wait);
    [[nodiscard]] std::size_t mostServing() const { return mostServing_; }

private:
    ts::Process &server_;
    ts::Clock::time_point nextCount_{};
    std::size_t mostServing_ = 0;
};

} // namespace attack_testing
