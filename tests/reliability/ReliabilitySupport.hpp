// Pieces shared by the reliability suites: a server sandbox with a sibling
// directory that must stay empty, waits for serving processes to end, and
// connecting under the listener's backlog of one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "TestSupport.hpp"

namespace reliability {

using namespace std::chrono_literals;

// root/work is the server's working directory; root/outside is a sibling
// that uploads must never reach, and root itself must hold nothing else.
class Sandbox {
public:
    Sandbox();
    [[nodiscard]] std::string work() const { return root_.path() + "/work"; }
    [[nodiscard]] std::string outside() const { return root_.path() + "/outside"; }
    [[nodiscard]] const std::string &root() const { return root_.path(); }
    // A log file for the server's standard output, kept out of root.
    [[nodiscard]] std::string logFile() const { return logs_.file("server.log"); }
    // Empty when nothing leaked out of the working directory; otherwise a
    // description of what did.
    [[nodiscard]] std::string leaks() const;

private:
    testing_support::TempDir root_;
    testing_support::TempDir logs_;
};

// Kills, by PID, the serving processes still left under a listener when a
// test ends, so a server that fails to end them cannot outlive its test.
// Declare it after the ServerProcess: it must run while the listener lives.
class ServingProcessReaper {
public:
    explicit ServingProcessReaper(pid_t listener) : listener_(listener) {}
    ~ServingProcessReaper();
    ServingProcessReaper(const ServingProcessReaper &) = delete;
    ServingProcessReaper &operator=(const ServingProcessReaper &) = delete;

private:
    pid_t listener_;
};

// Waits until `parent` has no children left (serving processes end when their
// peer is gone); returns the ones still there at the deadline.
std::vector<pid_t> waitForNoChildren(pid_t parent, std::chrono::milliseconds wait);

// A connection to the service port. A full accept queue drops the SYN rather
// than refusing it, so each attempt is bounded and retried until `wait`.
testing_support::Connection connectWithRetries(std::chrono::milliseconds wait = 20s);

// A connection that got the whole greeting. With a backlog of one the
// listener may drop the last step of the handshake when its queue is full:
// this side then counts as connected while the listener only retries much
// later. Such an attempt is closed and made again, within `wait`.
testing_support::Connection greetedConnection(std::chrono::milliseconds wait = 30s);

// True when a fresh connection gets the whole greeting.
bool listenerGreets(std::chrono::milliseconds wait = 20s);

// Digit sum of a size with the test at the bottom of the loop, computed here
// independently of the programs' own helper.
std::int32_t digitSum(std::int32_t value);

// Names that end in a temporary upload file.
bool isTemporaryName(std::string_view name);

} // namespace reliability
