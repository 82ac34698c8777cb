/*
 * Prepares the directories a test server runs in, watches or kills the listener's child processes,
 * and opens loopback connections to it. Connecting is layered: listenerGreets turns the outcome of
 * greetedConnection into a bool, and greetedConnection takes sockets from connectWithRetries until
 * one delivers the whole greeting. Waits are polled against a deadline fixed on entry, so retries
 * share one time budget.
 */
#include "ReliabilitySupport.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Protocol.hpp"

namespace ts = testing_support;

namespace reliability {

Sandbox::Sandbox()
{
    std::filesystem::create_directory(work());
    std::filesystem::create_directory(outside());
}

std::string Sandbox::leaks() const
{
    std::string found;
    for (const auto &name : ts::listDir(outside())) {
        found += "outside/" + name + "; ";
    }
    for (const auto &name : ts::listDir(root())) {
        if (name != "work" && name != "outside") {
            found += "next to work/: " + name + "; ";
        }
    }
    return found;
}

// The children are looked up here rather than at construction, so those forked at any time during
// the test are covered.
ServingProcessReaper::~ServingProcessReaper()
{
    for (const pid_t child : ts::childrenOf(listener_)) {
        (void)::kill(child, SIGKILL);
    }
}

std::vector<pid_t> waitForNoChildren(pid_t parent, std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    std::vector<pid_t> children = ts::childrenOf(parent);
    while (!children.empty() && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        children = ts::childrenOf(parent);
    }
    return children;
}

ts::Connection connectWithRetries(std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    struct sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proto::kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused attempt costs little more than the 10 ms sleep, so 1000 of them end after roughly
    // 10 s; attempts that run into the 2 s poll meet the deadline first, after about ten in 20 s.
    for (int attempt = 0; ts::Clock::now() < deadline && attempt < 1000; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            throw std::runtime_error("socket failed");
        }
        bool connected =
            ::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
        if (!connected && errno == EINPROGRESS) {
            struct pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 2000) == 1) {
                // A failed connect also wakes the poll, so only SO_ERROR being 0 proves that the
                // handshake succeeded.
                int error = 0;
                socklen_t length = sizeof error;
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
        }
        if (connected) {
            // Non-blocking mode served only to bound the connect; the caller gets a blocking
            // socket.
            const int flags = ::fcntl(fd, F_GETFL);
            (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            return ts::Connection(fd);
        }
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("could not connect to the server in time");
}

ts::Connection greetedConnection(std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Clamped to 1 ms because a wait of zero or less would make connectWithRetries throw
        // without a single attempt.
        ts::Connection connection = connectWithRetries(std::max<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ts::Clock::now()), 1ms));
        const std::string greeting = connection.receiveExactly(proto::kGreeting.size(), 3s);
        if (greeting == proto::kGreeting) {
            return connection;
        }
        // Only a wholly missing greeting is retried; a partial or different one fails at once.
        if (!greeting.empty() || ts::Clock::now() >= deadline) {
            throw std::runtime_error("no proper greeting: got " + std::to_string(greeting.size()) +
                                     " bytes");
        }
    }
    throw std::runtime_error("no greeting after many attempts");
}

bool listenerGreets(std::chrono::milliseconds wait)
{
    try {
        (void)greetedConnection(wait);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::int32_t digitSum(std::int32_t value)
{
    std::int32_t sum = 0;
    // 1234 adds 4, 3, 2 and 1 to give 10; 0 takes one pass and gives 0.
    do {
        sum += value % 10;
        value /= 10;
    } while (value > 0);
    return sum;
}

// A name shorter than the ten-character prefix simply compares unequal.
bool isTemporaryName(std::string_view name) { return name.substr(0, 10) == ".incoming-"; }

} // namespace reliability
