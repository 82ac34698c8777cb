// A restart on one host as a service manager runs it: the test holds the
// listening socket, as the manager's socket unit does, 16 clients connect
// and upload without pause, and the listener is stopped with SIGTERM and a
// new one started on the same socket, several times. No connection may be
// refused, no upload lost or partial, and every session the old listener
// had started must run to its end.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "ListenerSupport.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace listener_testing;
namespace ut = upload_testing;

constexpr int kClients = 16;
constexpr int kRestarts = 5;
constexpr int kUploadsPerSession = 3;

struct Tally {
    std::mutex lock;
    std::vector<std::string> problems;
    int sessions = 0;
    int uploads = 0;
    int spanning = 0; // greeted by one listener, ended under a later one

    void problem(const std::string &what)
    {
        const std::lock_guard<std::mutex> hold(lock);
        problems.push_back(what);
    }
};

// One upload under a name of its own, checked against the stored file at
// once: the file is complete before the second "ACK".
bool uploadAndCheck(ts::Connection &connection, const std::string &directory, const std::string &name,
                    std::uint32_t seed, Tally &tally)
{
    const std::string image = ts::randomBytes(1000 + seed % 60000, seed);
    const std::string verdicts = ut::upload(connection, name, image);
    if (verdicts != "ACKACK") {
        tally.problem(name + ": verdicts '" + verdicts + "'");
        return false;
    }
    const std::string path = directory + "/" + name;
    if (ts::readFile(path) != image) {
        tally.problem(name + ": stored file differs from what was sent");
        return false;
    }
    (void)::unlink(path.c_str());
    return true;
}

void runClient(int id, const std::string &address, const std::string &directory, const std::atomic<bool> &stop,
               const std::atomic<int> &generation, Tally &tally)
{
    for (int session = 0; !stop; ++session) {
        const std::string label = "client " + std::to_string(id) + " session " + std::to_string(session);
        const int fd = connectOnce(address, std::nullopt, 30s);
        if (fd < 0) {
            tally.problem(label + ": connect: " + std::strerror(errno));
            std::this_thread::sleep_for(50ms);
            continue;
        }
        try {
            ts::Connection connection(fd);
            if (connection.receiveExactly(proto::kGreeting.size(), 30s) != proto::kGreeting) {
                tally.problem(label + ": no greeting");
                continue;
            }
            const int greetedUnder = generation;
            int done = 0;
            for (int n = 0; n < kUploadsPerSession; ++n) {
                const std::string name = "c" + std::to_string(id) + "-" + std::to_string(session) + "-" +
                                         std::to_string(n) + ".jpg";
                if (!uploadAndCheck(connection, directory, name,
                                    static_cast<std::uint32_t>(id * 100003 + session * 7 + n), tally)) {
                    break;
                }
                ++done;
            }
            connection.send("quit");
            if (!connection.waitClosed(30s)) {
                tally.problem(label + ": not closed after quit");
            }
            const std::lock_guard<std::mutex> hold(tally.lock);
            ++tally.sessions;
            tally.uploads += done;
            tally.spanning += generation > greetedUnder ? 1 : 0;
        } catch (const std::exception &error) {
            tally.problem(label + ": " + error.what());
        }
    }
}

TEST(Restart, OnAHeldSocketNothingIsRefusedNothingLostAndEverySessionEnds)
{
    const HeldSocket held;
    ts::TempDir dir;
    ts::TempDir logs;
    const bool ipv6 = haveIpv6Loopback();
    std::unique_ptr<ts::Process> server = startOnSocket(held.fd(), dir.path(), logs.file("server-0.log"));

    std::atomic<bool> stop{false};
    std::atomic<int> generation{0};
    Tally tally;
    std::vector<std::thread> clients;
    for (int id = 0; id < kClients; ++id) {
        // Half of them over IPv6 where there is IPv6: one socket takes both.
        const std::string address = ipv6 && id % 2 == 1 ? "::1" : "127.0.0.1";
        clients.emplace_back(runClient, id, address, dir.path(), std::cref(stop), std::cref(generation),
                             std::ref(tally));
    }
    std::this_thread::sleep_for(300ms);

    for (int restart = 1; restart <= kRestarts; ++restart) {
        SCOPED_TRACE("restart " + std::to_string(restart));
        // A session of the old listener, held open across its end.
        ts::Connection kept = connectTo("127.0.0.1");
        ASSERT_EQ(kept.receiveExactly(proto::kGreeting.size(), 30s), proto::kGreeting);
        const std::string oldLog = logs.file("server-" + std::to_string(restart - 1) + ".log");

        ++generation;
        server->kill(SIGTERM);
        EXPECT_EQ(server->waitExit(), std::optional<int>(0));
        EXPECT_EQ(countIn(ts::readFile(oldLog), "server: SIGTERM: no longer accepting connections"), 1)
            << ts::readFile(oldLog);
        // Clients keep arriving while no listener runs: the socket queues
        // them.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(uploadAndCheck(kept, dir.path(), "kept-" + std::to_string(restart) + ".jpg",
                                   static_cast<std::uint32_t>(restart), tally));
        kept.send("quit");
        EXPECT_TRUE(kept.waitClosed(30s));

        server = startOnSocket(held.fd(), dir.path(), logs.file("server-" + std::to_string(restart) + ".log"));
        std::this_thread::sleep_for(300ms);
    }
    stop = true;
    for (std::thread &client : clients) {
        client.join();
    }
    server->kill(SIGTERM);
    EXPECT_EQ(server->waitExit(), std::optional<int>(0));

    std::printf("restarts: %d, sessions: %d, uploads: %d, sessions greeted by one listener and ended under "
                "the next: %d\n",
                kRestarts, tally.sessions, tally.uploads, tally.spanning);
    for (const std::string &problem : tally.problems) {
        ADD_FAILURE() << problem;
    }
    EXPECT_TRUE(tally.problems.empty());
    // Every upload was checked and removed: nothing else, nothing partial.
    EXPECT_TRUE(ts::listDir(dir.path()).empty());
}

} // namespace
