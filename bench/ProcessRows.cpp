// The rows about processes: greeted connections per second, and the memory
// of the listener and of a serving process, against the plain fork server
// that flushes (the greeting and the memory do not depend on the flush).
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Baselines.hpp"
#include "Bench.hpp"
#include "Measures.hpp"
#include "RealPrograms.hpp"

namespace bench {
namespace {

// A serving process streams the data to the file: during a maximal upload it
// may hold this much more anonymous memory than when idle.
constexpr double kStreamingAllowanceKiB = 256;

// The memory of a listener, of one of its serving processes idle after
// the greeting, and of one holding all but the last byte of a maximal
// upload: `startUpload` sends those bytes, `awaitVerdict` takes the
// verdict once the last one went.
struct MemoryPoints {
    Memory listener;
    Memory idle;
    Memory upload;
};

MemoryPoints memoryPoints(const std::vector<char> &big, pid_t listener, std::uint16_t port, const std::string &dir,
                          const std::function<wire::Fd(Clock::time_point)> &startUpload,
                          const std::function<void(int, Clock::time_point)> &awaitVerdict)
{
    const auto deadline = Clock::now() + kRowWait;
    // Alone means alone: a page a serving process still shares with the
    // listener counts as shared, not as the listener's own.
    while (!livingChildren(listener).empty()) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("serving processes of finished connections did not end");
        }
        std::this_thread::sleep_for(1ms);
    }
    MemoryPoints m;
    m.listener = memoryOf(listener);
    {
        const std::vector<pid_t> before = livingChildren(listener);
        int connects = 0;
        const wire::Fd idle = connectAndGreet(port, deadline, connects);
        m.idle = memoryOf(newChild(listener, before, deadline));
    }
    const std::vector<pid_t> before = livingChildren(listener);
    const wire::Fd sock = startUpload(deadline);
    const pid_t child = newChild(listener, before, deadline);
    waitDrained(sock.get(), port, deadline);
    m.upload = memoryOf(child);
    sendAll(sock.get(), big.data() + big.size() - 1, 1);
    awaitVerdict(sock.get(), deadline);
    verifyStored(dir + "/memory.jpg", big);
    return m;
}

} // namespace

void Bench::greetings()
{
    std::vector<double> seqOurs, seqPlain, parOurs, parPlain;
    for (int trial = 0; trial < bigTrials(); ++trial) {
        // Who goes first alternates, so a drift of the machine favours neither.
        const bool oursFirst = trial % 2 == 0;
        for (const int connectors : {1, kParallelConnectors}) {
            auto &ours = connectors == 1 ? seqOurs : parOurs;
            auto &plain = connectors == 1 ? seqPlain : parPlain;
            if (oursFirst) {
                ours.push_back(greetingRate(kServerPort, o_.greetings, connectors));
            }
            plain.push_back(greetingRate(kPlainPort, o_.greetings, connectors));
            if (!oursFirst) {
                ours.push_back(greetingRate(kServerPort, o_.greetings, connectors));
            }
        }
    }
    const std::string n = std::to_string(o_.greetings);
    const int group = bigGroup();
    table_.ratio("greeted connections per second, " + n + " one after another", groupMedians(seqOurs, group),
                 groupMedians(seqPlain, group), kPerSecond, "plain fork server", atLeast(1.0));
    table_.ratio("greeted connections per second, " + n + " by " + std::to_string(kParallelConnectors) +
                     " parallel connectors",
                 groupMedians(parOurs, group), groupMedians(parPlain, group), kPerSecond, "plain fork server",
                 atLeast(1.0));
}

void Bench::memory()
{
    std::vector<MemoryPoints> ours, plain;
    const std::vector<char> &big = sources_[0];
    for (int rep = 0; rep < o_.reps; ++rep) {
        ours.push_back(memoryPoints(
            big,             server_, kServerPort, served_,
            [&](Clock::time_point) {
                wire::Fd sock;
                (void)rawUpload("memory.jpg", big, Clock::now(), Sender::NoDelay, &sock, big.size() - 1);
                return sock;
            },
            [](int sock, Clock::time_point deadline) { expectAck(sock, deadline, "the verdict on the data"); }));
        plain.push_back(memoryPoints(
            big,             plain_, kPlainPort, plainDir_,
            [&](Clock::time_point deadline) {
                int connects = 0;
                wire::Fd sock = connectAndGreet(kPlainPort, deadline, connects);
                sendPlainHeader(sock.get(), "memory.jpg", big.size());
                sendChunked(sock.get(), big.data(), big.size() - 1);
                return sock;
            },
            expectPlainStored));
    }
    const auto series = [](const std::vector<MemoryPoints> &points, auto field) {
        std::vector<double> v;
        for (const MemoryPoints &p : points) {
            v.push_back(field(p));
        }
        return v;
    };
    struct Point {
        const char *what;
        Memory MemoryPoints::*member;
    };
    for (const Point point : {Point{"listener alone", &MemoryPoints::listener},
                              Point{"serving process idle after the greeting", &MemoryPoints::idle},
                              Point{"serving process, maximal upload all but its last byte received", &MemoryPoints::upload}}) {
        const auto anonOurs = series(ours, [&](const MemoryPoints &p) { return (p.*point.member).rssAnonKiB; });
        const auto anonPlain = series(plain, [&](const MemoryPoints &p) { return (p.*point.member).rssAnonKiB; });
        const auto dirtyOurs =
            series(ours, [&](const MemoryPoints &p) { return (p.*point.member).privateDirtyKiB; });
        const auto dirtyPlain =
            series(plain, [&](const MemoryPoints &p) { return (p.*point.member).privateDirtyKiB; });
        const std::string what = point.what;
        if (point.member == &MemoryPoints::upload) {
            // Every repetition within its allowance, not only the median.
            const auto idle = series(ours, [](const MemoryPoints &p) { return p.idle.rssAnonKiB; });
            bool within = true;
            for (std::size_t i = 0; i < anonOurs.size(); ++i) {
                within = within && anonOurs[i] <= idle[i] + kStreamingAllowanceKiB;
            }
            table_.checked(what + ": RssAnon", anonOurs, anonPlain, kKib, "plain",
                           "<= idle + " + kib(kStreamingAllowanceKiB), within);
        } else {
            table_.ratio(what + ": RssAnon", anonOurs, anonPlain, kKib, "plain", Target{});
        }
        table_.ratio(what + ": Private_Dirty", dirtyOurs, dirtyPlain, kKib, "plain", Target{});
    }
}

} // namespace bench
