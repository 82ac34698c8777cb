// Pieces shared by the listener's tests: connections over either family and
// from a chosen loopback address, the server's log in a file, and a server
// started on a socket the test holds, as a service manager holds it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.hpp"

namespace listener_testing {

namespace ts = testing_support;
using namespace std::chrono_literals;

inline constexpr std::string_view kWaitingLine = "server: waiting for connections...\n";

// True when this network namespace has IPv6 on loopback (::1).
bool haveIpv6Loopback();

// Makes every address of the IPv6 `network` ("2001:db8::/32") local to
// this namespace, so that a test can come from any of them (a source
// needs no address of its own, see connectOnce). False when it cannot.
bool routeLocally(const std::string &network);

// One connection attempt to the service port at `address` ("127.0.0.1",
// "::1", ...), from `source` when given (any address routed locally will
// do); -1 with errno when it fails (no retry: a refused attempt is the
// caller's to judge).
int connectOnce(const std::string &address, const std::optional<std::string> &source = std::nullopt,
                std::chrono::milliseconds wait = ts::kDefaultWait);

// A connection as above, failing the test's helper with an exception when
// it cannot be made.
ts::Connection connectTo(const std::string &address,
                         const std::optional<std::string> &source = std::nullopt);

// Waits until the file holds `text` at least `count` times.
bool waitForInFile(const std::string &path, std::string_view text, int count = 1,
                   std::chrono::milliseconds wait = ts::kDefaultWait);
// Waits until the file holds a line with `start` and, after it, `end` (a
// line whose middle varies: a time, a count); the first such line, or
// empty.
std::string waitForLineInFile(const std::string &path, std::string_view start, std::string_view end,
                              std::chrono::milliseconds wait = ts::kDefaultWait);
int countIn(std::string_view text, std::string_view part);

// A listening socket on the service port that the test keeps open across
// servers: IPv6 taking IPv4 too where there is IPv6, IPv4 otherwise.
class HeldSocket {
public:
    HeldSocket();
    ~HeldSocket();
    HeldSocket(const HeldSocket &) = delete;
    HeldSocket &operator=(const HeldSocket &) = delete;
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Starts the server on a passed socket, its console in a file, and waits
// until it says it listens.
std::unique_ptr<ts::Process> startOnSocket(int socket, const std::string &directory,
                                           const std::string &log,
                                           const std::vector<std::string> &arguments = {});

// True once every one of the processes has ended (a zombie left for
// whichever process adopted it counts as ended).
bool allGone(const std::vector<pid_t> &pids, std::chrono::milliseconds wait = ts::kDefaultWait);

} // namespace listener_testing
