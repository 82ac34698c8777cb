// A stranger with a whole IPv6 /48, shared by the attack test and the
// benchmark. A provider may hand one customer a /48, a few thousand /64s,
// each a source block of its own. From a thousand fresh /64s of it, one
// connection each, the stranger holds every place the server lets that
// network have: most of them busy (a line every 2 s, its replies read),
// some silent readers (a byte every millisecond, nothing read: what the
// server's socket then holds is the kernel's memory). It keeps trying
// newcomers from fresh /64s, a few a second. Meanwhile the blocks of
// another network flood the log with long unknown lines, each connection
// until the server shows no more of its text, then a new one. Every
// connection must be greeted or answered with some text and the end of the
// stream; anything else is an oddity. One thread over non-blocking sockets;
// the addresses of both networks need a local route (a source needs no
// address of its own).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace attack {

struct NetworkArrangement {
    std::string target = "::1";
    // The /48 as its first three groups ("2001:db8:1" for 2001:db8:1::/48);
    // each of its /64s speaks from its first address.
    std::string network = "2001:db8:1";
    int blocks = 1000; // /64s that each try to hold a place
    // Of those held, these trickle a byte a millisecond and read nothing.
    int silentReaders = 32;
    // Each other one held sends a line this often.
    std::chrono::milliseconds lineEvery{2000};
    // Newcomers from fresh /64s of the network, one this often.
    std::chrono::milliseconds newcomerEvery{200};
    // The flood: blocks of another /48, each with one connection at a time
    // that sends a long unknown line this often, answered before the next.
    std::string floodNetwork = "2001:db8:f";
    int floodBlocks = 200;
    std::size_t floodLineBytes = 1000;
    std::chrono::milliseconds floodEvery{400};
    // Past 64 KiB of a connection's own text the log shows none of it: a
    // flooder takes a new connection before that.
    int floodLinesPerConnection = 60;
};

struct NetworkReport {
    int heldNow = 0;      // connections of the network held at this moment
    int greeted = 0;      // of the network, newcomers included
    int tried = 0;        // connections of the network attempted
    int newcomers = 0;    // of those, newcomers from fresh /64s
    // Every answer but the greeting, of the network's connections: its bytes,
    // and how many got it.
    std::map<std::string, int> refusals;
    int endedByServer = 0; // held connections the server ended
    long floodLines = 0;   // long lines answered
    int floodConnections = 0;
    int odd = 0; // anything else (a failed connect, a flooder turned away...)
    std::vector<std::string> oddities;
    // Every block has had its answer and every flooder its first reply.
    bool established = false;
};

class NetworkAttacker {
public:
    // Starts at once. Needs a descriptor per connection it holds: see
    // allowDescriptors (Attacker.hpp).
    explicit NetworkAttacker(NetworkArrangement arrangement);
    ~NetworkAttacker();
    NetworkAttacker(const NetworkAttacker &) = delete;
    NetworkAttacker &operator=(const NetworkAttacker &) = delete;

    [[nodiscard]] NetworkReport report() const;
    // Closes every connection, every other one with a reset, and returns
    // once all are closed. What it saw stays readable.
    void leave();

private:
    enum class Role { Holder, SilentReader, Flooder };
    struct Connection {
        std::size_t index = 0; // in connections_, and in its epoll entry
        int fd = -1;
        Role role = Role::Holder;
        bool newcomer = false;
        std::size_t source = 0; // the block's number within its network
        bool connected = false;
        bool greeted = false;
        std::string in;
        std::size_t repliesDue = 0; // bytes of replies a flooder waits for
        int floodLines = 0;
        std::chrono::steady_clock::time_point next{};
    };

    void run();
    void open(Role role, std::size_t source, bool newcomer);
    void watch(const Connection &c, unsigned events);
    void onEvents(Connection &c, unsigned events);
    void onAnswer(Connection &c, bool ended);
    void tend(Connection &c, std::chrono::steady_clock::time_point now);
    void sendSome(Connection &c, const std::string &bytes);
    void endedByServer(Connection &c);
    void odd(Connection &c, const std::string &what);
    void close(Connection &c, bool reset);

    const NetworkArrangement a_;
    int epoll_ = -1;
    // Elements stay where they are as more are added.
    std::deque<Connection> connections_;
    std::size_t nextNewcomer_ = 0;
    int silent_ = 0;
    int blocksAnswered_ = 0;
    std::vector<bool> flooderAnswered_;
    int floodersAnswered_ = 0;
    NetworkReport report_;
    mutable std::mutex mutex_;
    std::atomic<bool> leaving_{false};
    std::thread thread_;
};

} // namespace attack
