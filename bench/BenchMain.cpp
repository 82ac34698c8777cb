// upload_bench: holds the real server and client against the baselines a user
// would compare them with (a plain C server that forks per connection and
// writes what it receives to a file, driven by a sender that waits for the
// greeting as the real client does), plus the physical floor of a loopback
// transfer into memory, and prints one table of medians and ratios.
//
// Absolute times on a shared machine drift, so every figure is taken in
// interleaved repetitions (ours and the baseline in turn) and only medians
// and ratios are reported. Every stored file is compared with its source and
// every greeting is checked; a wrong or missing one ends the run with status
// 1. In full mode a missed target ends it with status 2; with --smoke the
// verdicts are only printed.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Baselines.hpp"
#include "BenchCommon.hpp"
#include "Measures.hpp"
#include "PrivateNetwork.hpp"
#include "RealPrograms.hpp"
#include "ScratchDir.hpp"
#include "Table.hpp"

namespace bench {
namespace {

// The plain servers listen next to the real one.
constexpr std::uint16_t kPlainPort = 26390;
constexpr std::uint16_t kFloorPort = 26391;
// Uploads in a row on one connection.
constexpr int kUploadsInARow = 5;
// Parallel connectors of the second greeting run.
constexpr int kParallelConnectors = 8;
// A serving process streams the data to the file: during a maximal upload it
// may hold this much more anonymous memory than when idle.
constexpr double kStreamingAllowanceKiB = 256;
constexpr auto kRowWait = kTransferDeadline;

const std::vector<std::string> kGroups = {"single", "connection", "burst", "greetings", "memory"};

struct Options {
    bool smoke = false;
    int reps = 7;
    int parallel = 64;
    int greetings = 2000;
    std::set<std::string> only;
    std::string server = BENCH_SERVER_BIN;
    std::string client = BENCH_CLIENT_BIN;
    std::string plain = BENCH_PLAIN_BIN;
};

Options parseOptions(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error("missing value after " + arg);
            }
            return argv[++i];
        };
        if (arg == "--smoke") {
            o.smoke = true;
            o.reps = 1;
            o.parallel = 4;
            o.greetings = 100;
        } else if (arg == "--reps") {
            o.reps = std::max(1, std::stoi(value()));
        } else if (arg == "--parallel") {
            o.parallel = std::max(2, std::stoi(value()));
        } else if (arg == "--greetings") {
            o.greetings = std::max(kParallelConnectors, std::stoi(value()));
        } else if (arg == "--only") {
            const std::string group = value();
            if (std::ranges::find(kGroups, group) == kGroups.end()) {
                throw std::runtime_error("no group " + group);
            }
            o.only.insert(group);
        } else if (arg == "--server") {
            o.server = value();
        } else if (arg == "--client") {
            o.client = value();
        } else if (arg == "--plain") {
            o.plain = value();
        } else {
            throw std::runtime_error("usage: upload_bench [--smoke] [--reps N] [--parallel N] [--greetings N] "
                                     "[--only single|connection|burst|greetings|memory]... "
                                     "[--server PATH] [--client PATH] [--plain PATH]");
        }
    }
    return o;
}

class Bench {
public:
    explicit Bench(Options options) : o_(std::move(options)) {}

    int run()
    {
        served_ = dir_.path() + "/served";
        plainDir_ = dir_.path() + "/plain";
        sourceDir_ = dir_.path() + "/sources";
        for (const std::string &d : {served_, plainDir_, sourceDir_}) {
            std::filesystem::create_directories(d);
        }
        std::random_device seeds;
        const std::uint64_t seed = (static_cast<std::uint64_t>(seeds()) << 32) | seeds();
        for (int i = 0; i < o_.parallel; ++i) {
            sources_.push_back(randomBytes(kMaxFileSize, seed + static_cast<std::uint64_t>(i) * 7919));
        }
        small_ = randomBytes(kSmallFileSize, seed - 1);
        // The real client sends files from disk, as a user would.
        writeWholeFile(sourceDir_ + "/big.jpg", sources_[0]);
        writeWholeFile(sourceDir_ + "/other.jpg", sources_[1]);
        writeWholeFile(sourceDir_ + "/small.jpg", small_);

        const ServerProcess server({o_.server}, kServerPort, served_, dir_.path());
        const ServerProcess plain({o_.plain, std::to_string(kPlainPort)}, kPlainPort, plainDir_, dir_.path());
        server_ = server.pid();
        plain_ = plain.pid();

        std::fprintf(stderr, "upload_bench: %s, %d repetition(s), %d simultaneous, %d greetings\n",
                     o_.smoke ? "smoke" : "full", o_.reps, o_.parallel, o_.greetings);
        std::fprintf(stderr, "  server %s\n  client %s\n  plain server %s\n  files in %s\n", o_.server.c_str(),
                     o_.client.c_str(), o_.plain.c_str(), dir_.path().c_str());

        if (wanted("single")) {
            singleUploads();
        }
        if (wanted("connection")) {
            uploadsOnOneConnection();
        }
        if (wanted("burst")) {
            simultaneousUploads();
        }
        if (wanted("greetings")) {
            greetings();
        }
        if (wanted("memory")) {
            memory();
        }
        // Every stored file was compared and removed: anything left is a
        // temporary or partial file that should not exist.
        for (const std::string &d : {served_, plainDir_}) {
            if (!std::filesystem::is_empty(d)) {
                throw DataError("files left behind in " + d + ", first " +
                                std::filesystem::directory_iterator(d)->path().filename().string());
            }
        }
        std::printf("\n");
        table_.print();
        std::fflush(stdout);
        if (table_.missed() > 0 && !o_.smoke) {
            std::fprintf(stderr, "upload_bench: %d target(s) missed\n", table_.missed());
            return 2;
        }
        return 0;
    }

private:
    [[nodiscard]] bool wanted(const std::string &group) const { return o_.only.empty() || o_.only.contains(group); }

    [[nodiscard]] std::string source(const std::string &file) const { return sourceDir_ + "/" + file; }

    void singleUploads()
    {
        const std::vector<char> &big = sources_[0];
        LoopbackFloor floor(kFloorPort, big);
        std::vector<double> floorTimes, plainIngest, ours, plainE2e, oursE2e;
        std::vector<UploadTimes> phases;
        for (int rep = 0; rep < o_.reps; ++rep) {
            const auto deadline = Clock::now() + kRowWait;
            floorTimes.push_back(floor.transfer());

            plainIngest.push_back(plainFreshUpload(kPlainPort, "ingest.jpg", big, Clock::now()).done);
            verifyStored(plainDir_ + "/ingest.jpg", big);
            const UploadTimes t = rawUpload("ingest.jpg", big, Clock::now());
            ours.push_back(t.stored);
            phases.push_back(t);
            verifyStored(served_ + "/ingest.jpg", big);

            {
                ClientProcess client(o_.client, sourceDir_, deadline);
                oursE2e.push_back(client.upload("big.jpg", "e2e", deadline));
                client.finish();
            }
            verifyStored(served_ + "/e2e.jpg", big);
            {
                int connects = 0;
                const wire::Fd sock = connectAndGreet(kPlainPort, deadline, connects);
                plainE2e.push_back(plainUploadFromFile(sock.get(), "e2e.jpg", source("big.jpg"), deadline));
            }
            verifyStored(plainDir_ + "/e2e.jpg", big);
        }
        const double base = median(plainIngest);
        table_.ratio("one maximal upload end to end: real client, name entered to success line", median(oursE2e),
                     median(plainE2e), ms(median(oursE2e)), ms(median(plainE2e)) + " plain, file read as sent",
                     atMost(1.2));
        table_.ratio("server ingest: connect, greeting, one maximal upload, verdict", median(ours), base,
                     ms(median(ours)), ms(base) + " plain fork server", atMost(1.2));
        table_.ratio("physical floor: the same bytes over loopback into memory, no fork, no file", median(ours),
                     median(floorTimes), ms(median(ours)) + " ingest", ms(median(floorTimes)) + " floor",
                     Target{});
        auto phase = [&](auto part) {
            std::vector<double> v;
            for (const UploadTimes &p : phases) {
                v.push_back(part(p));
            }
            return median(v) * 1000;
        };
        table_.note(fixed(phase([](const UploadTimes &p) { return p.greeted; }),
                          "ingest phases (medians): connect+greeting %.2f ms") +
                    fixed(phase([](const UploadTimes &p) { return p.accepted - p.greeted; }), ", metadata %.2f ms") +
                    fixed(phase([](const UploadTimes &p) { return p.sent - p.accepted; }), ", data written %.2f ms") +
                    fixed(phase([](const UploadTimes &p) { return p.stored - p.sent; }),
                          ", last write to final ACK %.2f ms"));
    }

    // Uploads `file` kUploadsInARow times on one connection of the real client
    // and of the plain driver; each verified. Returns the sums of the times.
    std::pair<double, double> inARow(const std::string &file, const std::vector<char> &bytes)
    {
        const auto deadline = Clock::now() + kRowWait;
        double ours = 0;
        {
            ClientProcess client(o_.client, sourceDir_, deadline);
            for (int i = 0; i < kUploadsInARow; ++i) {
                ours += client.upload(file, "row" + std::to_string(i), deadline);
            }
            client.finish();
        }
        double plain = 0;
        {
            int connects = 0;
            const wire::Fd sock = connectAndGreet(kPlainPort, deadline, connects);
            for (int i = 0; i < kUploadsInARow; ++i) {
                plain += plainUploadFromFile(sock.get(), "row" + std::to_string(i) + ".jpg", source(file), deadline);
            }
        }
        for (int i = 0; i < kUploadsInARow; ++i) {
            verifyStored(served_ + "/row" + std::to_string(i) + ".jpg", bytes);
            verifyStored(plainDir_ + "/row" + std::to_string(i) + ".jpg", bytes);
        }
        return {ours, plain};
    }

    // A maximal file, then another one under the same name; the second
    // upload is the measured one, and the file must hold its bytes.
    std::pair<double, double> reupload()
    {
        const auto deadline = Clock::now() + kRowWait;
        double ours = 0;
        {
            ClientProcess client(o_.client, sourceDir_, deadline);
            (void)client.upload("big.jpg", "same", deadline);
            verifyKept(served_ + "/same.jpg", sources_[0]);
            ours = client.upload("other.jpg", "same", deadline);
            client.finish();
        }
        double plain = 0;
        {
            int connects = 0;
            const wire::Fd sock = connectAndGreet(kPlainPort, deadline, connects);
            (void)plainUploadFromFile(sock.get(), "same.jpg", source("big.jpg"), deadline);
            verifyKept(plainDir_ + "/same.jpg", sources_[0]);
            plain = plainUploadFromFile(sock.get(), "same.jpg", source("other.jpg"), deadline);
        }
        verifyStored(served_ + "/same.jpg", sources_[1]);
        verifyStored(plainDir_ + "/same.jpg", sources_[1]);
        return {ours, plain};
    }

    void uploadsOnOneConnection()
    {
        std::vector<double> smallOurs, smallPlain, bigOurs, bigPlain, againOurs, againPlain, metadata, afterMetadata;
        for (int rep = 0; rep < o_.reps; ++rep) {
            const auto [so, sp] = inARow("small.jpg", small_);
            smallOurs.push_back(so);
            smallPlain.push_back(sp);
            // Where a small upload's time goes: the lock-step metadata exchange.
            const UploadTimes t = rawUpload("small.jpg", small_, Clock::now());
            metadata.push_back(t.accepted - t.greeted);
            afterMetadata.push_back(t.stored - t.accepted);
            verifyStored(served_ + "/small.jpg", small_);
            const auto [bo, bp] = inARow("big.jpg", sources_[0]);
            bigOurs.push_back(bo);
            bigPlain.push_back(bp);
            const auto [ao, ap] = reupload();
            againOurs.push_back(ao);
            againPlain.push_back(ap);
        }
        const std::string n = std::to_string(kUploadsInARow);
        table_.ratio(n + " small uploads in a row on one connection, real client", median(smallOurs),
                     median(smallPlain), ms(median(smallOurs)), ms(median(smallPlain)) + " plain, one connection",
                     atMost(1.3));
        table_.ratio(n + " maximal uploads in a row on one connection, real client", median(bigOurs),
                     median(bigPlain), ms(median(bigOurs)), ms(median(bigPlain)) + " plain, one connection",
                     atMost(1.3));
        table_.ratio("maximal re-upload over an existing name, real client", median(againOurs), median(againPlain),
                     ms(median(againOurs)), ms(median(againPlain)) + " plain, file emptied and rewritten",
                     atMost(1.2));
        table_.note(fixed(median(smallOurs) / kUploadsInARow * 1000, "small uploads (medians): one takes %.3f ms") +
                    fixed(median(smallPlain) / kUploadsInARow * 1000, " (plain %.3f ms, one round trip)") +
                    fixed(median(metadata) * 1000, "; of a raw sender's, the four metadata round trips %.3f ms") +
                    fixed(median(afterMetadata) * 1000, ", the data and the verdict %.3f ms"));
    }

    void simultaneousUploads()
    {
        const auto count = static_cast<std::size_t>(o_.parallel);
        const auto name = [](std::size_t i) {
            // Built up in place: GCC 12 at -O3 warns falsely on "p" + string.
            std::string n = std::to_string(i);
            n.insert(0, 1, 'p');
            return n + ".jpg";
        };
        std::vector<double> ours, plain, overflowsOurs, overflowsPlain, extraOurs, extraPlain, lastGreeted;
        for (int rep = 0; rep < o_.reps; ++rep) {
            const Burst b = burst(count, "uploads to the real server", [&](std::size_t i, Clock::time_point start) {
                const UploadTimes t = rawUpload(name(i), sources_[i], start);
                return Transfer{t.greeted, t.stored, t.connects};
            });
            const Burst p = burst(count, "plain uploads", [&](std::size_t i, Clock::time_point start) {
                return plainFreshUpload(kPlainPort, name(i), sources_[i], start);
            });
            for (std::size_t i = 0; i < count; ++i) {
                verifyStored(served_ + "/" + name(i), sources_[i]);
                verifyStored(plainDir_ + "/" + name(i), sources_[i]);
            }
            ours.push_back(b.wall);
            plain.push_back(p.wall);
            overflowsOurs.push_back(static_cast<double>(b.listenOverflows));
            overflowsPlain.push_back(static_cast<double>(p.listenOverflows));
            extraOurs.push_back(b.extraConnects);
            extraPlain.push_back(p.extraConnects);
            lastGreeted.push_back(b.lastGreeted);
        }
        const std::string n = std::to_string(o_.parallel);
        table_.ratio(n + " simultaneous maximal uploads, each sender waits for the greeting", median(ours),
                     median(plain), ms(median(ours)), ms(median(plain)) + " plain fork server", atMost(1.5));
        table_.note(fixed(median(overflowsOurs), "simultaneous uploads (medians): listen queue overflows, ours %.0f") +
                    fixed(median(overflowsPlain), ", plain %.0f") +
                    fixed(median(extraOurs), "; repeated connects, ours %.0f") +
                    fixed(median(extraPlain), ", plain %.0f") +
                    fixed(median(lastGreeted) * 1000, "; last of ours greeted after %.0f ms"));
    }

    void greetings()
    {
        std::vector<double> seqOurs, seqPlain, parOurs, parPlain;
        for (int rep = 0; rep < o_.reps; ++rep) {
            // Who goes first alternates, so a drift of the machine favours neither.
            const bool oursFirst = rep % 2 == 0;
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
        table_.ratio("greeted connections per second, " + n + " one after another", median(seqOurs),
                     median(seqPlain), perSecond(median(seqOurs)), perSecond(median(seqPlain)) + " plain fork server",
                     atLeast(0.95));
        table_.ratio("greeted connections per second, " + n + " by " + std::to_string(kParallelConnectors) +
                         " parallel connectors",
                     median(parOurs), median(parPlain), perSecond(median(parOurs)),
                     perSecond(median(parPlain)) + " plain fork server", atLeast(0.95));
    }

    // The memory of a listener, of one of its serving processes idle after
    // the greeting, and of one holding all but the last byte of a maximal
    // upload: `startUpload` sends those bytes, `awaitVerdict` takes the
    // verdict once the last one went.
    struct MemoryPoints {
        Memory listener;
        Memory idle;
        Memory upload;
    };

    MemoryPoints memoryPoints(pid_t listener, std::uint16_t port, const std::string &dir,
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
        const std::vector<char> &big = sources_[0];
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

    void memory()
    {
        std::vector<MemoryPoints> ours, plain;
        const std::vector<char> &big = sources_[0];
        for (int rep = 0; rep < o_.reps; ++rep) {
            ours.push_back(memoryPoints(
                server_, kServerPort, served_,
                [&](Clock::time_point) {
                    wire::Fd sock;
                    (void)rawUpload("memory.jpg", big, Clock::now(), &sock, big.size() - 1);
                    return sock;
                },
                [](int sock, Clock::time_point deadline) { expectAck(sock, deadline, "the verdict on the data"); }));
            plain.push_back(memoryPoints(
                plain_, kPlainPort, plainDir_,
                [&](Clock::time_point deadline) {
                    int connects = 0;
                    wire::Fd sock = connectAndGreet(kPlainPort, deadline, connects);
                    sendPlainHeader(sock.get(), "memory.jpg", big.size());
                    sendChunked(sock.get(), big.data(), big.size() - 1);
                    return sock;
                },
                expectPlainStored));
        }
        const auto med = [](const std::vector<MemoryPoints> &points, auto field) {
            std::vector<double> v;
            for (const MemoryPoints &p : points) {
                v.push_back(field(p));
            }
            return median(v);
        };
        struct Point {
            const char *what;
            Memory MemoryPoints::*member;
        };
        for (const Point point : {Point{"listener alone", &MemoryPoints::listener},
                                  Point{"serving process idle after the greeting", &MemoryPoints::idle},
                                  Point{"serving process, maximal upload all but its last byte received", &MemoryPoints::upload}}) {
            const double anonOurs = med(ours, [&](const MemoryPoints &p) { return (p.*point.member).rssAnonKiB; });
            const double anonPlain = med(plain, [&](const MemoryPoints &p) { return (p.*point.member).rssAnonKiB; });
            const double dirtyOurs =
                med(ours, [&](const MemoryPoints &p) { return (p.*point.member).privateDirtyKiB; });
            const double dirtyPlain =
                med(plain, [&](const MemoryPoints &p) { return (p.*point.member).privateDirtyKiB; });
            const std::string what = point.what;
            if (point.member == &MemoryPoints::upload) {
                const double idle = med(ours, [](const MemoryPoints &p) { return p.idle.rssAnonKiB; });
                table_.checked(what + ": RssAnon", anonOurs, anonPlain, kib(anonOurs), kib(anonPlain) + " plain",
                               "<= idle + " + kib(kStreamingAllowanceKiB), anonOurs <= idle + kStreamingAllowanceKiB);
            } else {
                table_.ratio(what + ": RssAnon", anonOurs, anonPlain, kib(anonOurs), kib(anonPlain) + " plain",
                             Target{});
            }
            table_.ratio(what + ": Private_Dirty", dirtyOurs, dirtyPlain, kib(dirtyOurs), kib(dirtyPlain) + " plain",
                         Target{});
        }
    }

    Options o_;
    scratch::Directory dir_{"upload-bench"};
    std::string served_;
    std::string plainDir_;
    std::string sourceDir_;
    std::vector<std::vector<char>> sources_;
    std::vector<char> small_;
    pid_t server_ = -1;
    pid_t plain_ = -1;
    Table table_;
};

} // namespace
} // namespace bench

int main(int argc, char **argv)
{
    try {
        const bench::Options options = bench::parseOptions(argc, argv);
        // While still single-threaded: the fixed ports are then free whatever
        // else runs on the machine, and the TCP counters count only this run.
        if (!private_network::enter()) {
            throw std::runtime_error("cannot enter a private network namespace with loopback up");
        }
        // Thousands of short connections per run: give the namespace all the
        // ephemeral ports there are, so TIME_WAIT never runs them out.
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535";
        (void)std::signal(SIGPIPE, SIG_IGN);
        bench::Bench bench(options);
        return bench.run();
    } catch (const bench::DataError &e) {
        std::fprintf(stderr, "upload_bench: FAILED: wrong or lost data: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "upload_bench: FAILED: %s\n", e.what());
        return 1;
    }
}
