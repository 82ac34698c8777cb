// upload_bench: holds the real server and client against the baselines a user
// would compare them with (a plain C server that forks per connection and
// writes what it receives to a file, once flushing where the real server
// flushes and once not flushing at all, driven by a sender that waits for
// the greeting as the real client does; the same server speaking our
// lock-step exchange, for small uploads), the durable floor (one process
// moving the file over loopback into a file and flushing it, with and
// without writing behind) and a loopback transfer into memory, and prints
// one table of medians, spreads and ratios.
//
// Absolute times on a shared machine drift, so every figure is taken in
// interleaved repetitions (ours and the baseline in turn), and every row
// shows the spread of its repetitions: a target is judged met or missed
// only when the whole spread is on one side of it. Every stored file is compared with its source and
// every greeting is checked; a wrong or missing one ends the run with status
// 1. In full mode a missed target ends it with status 2; with --smoke the
// verdicts are only printed.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "Bench.hpp"
#include "Measures.hpp"
#include "PrivateNetwork.hpp"
#include "RealPrograms.hpp"

namespace bench {
namespace {

Options parseOptions(int argc, char **argv)
{
    Options o;
    o.server = BENCH_SERVER_BIN;
    o.client = BENCH_CLIENT_BIN;
    o.plain = BENCH_PLAIN_BIN;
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
            o.group = 1;
            o.parallel = 4;
            o.greetings = 100;
            o.idleConnections = 20;
        } else if (arg == "--reps") {
            o.reps = std::max(1, std::stoi(value()));
        } else if (arg == "--trials") {
            o.group = std::max(1, std::stoi(value()));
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
            throw std::runtime_error("usage: upload_bench [--smoke] [--reps N] [--trials N] [--parallel N] [--greetings N] "
                                     "[--only single|attack|connection|burst|store|greetings|memory|tls]... "
                                     "[--server PATH] [--client PATH] [--plain PATH]");
        }
    }
    return o;
}

} // namespace

int Bench::run()
{
    served_ = dir_.path() + "/served";
    plainDir_ = dir_.path() + "/plain";
    plainNoFlushDir_ = dir_.path() + "/plain-no-flush";
    lockStepDir_ = dir_.path() + "/lock-step";
    lockStepNoFlushDir_ = dir_.path() + "/lock-step-no-flush";
    floorDir_ = dir_.path() + "/floor";
    sourceDir_ = dir_.path() + "/sources";
    // The two plain servers are one program: their logs go apart.
    const std::string noFlushLogs = dir_.path() + "/no-flush-logs";
    const std::string lockStepLogs = dir_.path() + "/lock-step-logs";
    const std::string lockStepNoFlushLogs = dir_.path() + "/lock-step-no-flush-logs";
    for (const std::string &d : {served_, plainDir_, plainNoFlushDir_, lockStepDir_, lockStepNoFlushDir_, floorDir_,
                                 sourceDir_, noFlushLogs, lockStepLogs, lockStepNoFlushLogs}) {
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

    // Made before the servers and gone after them: a cgroup with a process
    // left in it cannot be removed.
    std::optional<CpuGroup> oursCpu;
    std::optional<CpuGroup> plainCpu;
    std::optional<CpuGroup> lockStepCpu;
    const ServerProcess server({o_.server}, kServerPort, served_, dir_.path());
    const ServerProcess plain({o_.plain, std::to_string(kPlainPort), "--flush"}, kPlainPort, plainDir_,
                              dir_.path());
    const ServerProcess plainNoFlush({o_.plain, std::to_string(kPlainNoFlushPort)}, kPlainNoFlushPort,
                                     plainNoFlushDir_, noFlushLogs);
    const ServerProcess lockStep({o_.plain, std::to_string(kLockStepPort), "--flush", "--lock-step", "--aside"},
                                 kLockStepPort, lockStepDir_, lockStepLogs);
    const ServerProcess lockStepNoFlush({o_.plain, std::to_string(kLockStepNoFlushPort), "--lock-step"},
                                        kLockStepNoFlushPort, lockStepNoFlushDir_, lockStepNoFlushLogs);
    server_ = server.pid();
    plain_ = plain.pid();
    lockStep_ = lockStep.pid();
    oursCpu.emplace(server_, "ours");
    plainCpu.emplace(plain_, "plain");
    lockStepCpu.emplace(lockStep_, "lock-step");
    oursCpu_ = &*oursCpu;
    plainCpu_ = &*plainCpu;
    lockStepCpu_ = &*lockStepCpu;

    std::fprintf(stderr, "upload_bench: %s, %d repetition(s) of %d trial(s), %d simultaneous, %d greetings\n",
                 o_.smoke ? "smoke" : "full", o_.reps, o_.group, o_.parallel, o_.greetings);
    std::fprintf(stderr, "  server %s\n  client %s\n  plain server %s (flushing, and not)\n  files in %s\n", o_.server.c_str(),
                 o_.client.c_str(), o_.plain.c_str(), dir_.path().c_str());

    if (wanted("single")) {
        singleUploads();
    }
    if (wanted("attack")) {
        underAttack();
    }
    if (wanted("connection")) {
        uploadsOnOneConnection();
    }
    if (wanted("burst")) {
        simultaneousUploads();
    }
    if (wanted("store")) {
        storeStep();
    }
    if (wanted("greetings")) {
        greetings();
    }
    if (wanted("memory")) {
        memory();
    }
    if (wanted("cpu")) {
        cpuAndIdleMemory();
    }
    if (wanted("tls")) {
        tlsUploads();
    }
    // Every stored file was compared and removed: anything left is a
    // temporary or partial file that should not exist.
    for (const std::string &d : {served_, plainDir_, plainNoFlushDir_, lockStepDir_, lockStepNoFlushDir_, floorDir_}) {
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

const std::vector<char> &Bench::bytesOf(const std::string &file) const
{
    if (file == "small.jpg") {
        return small_;
    }
    return file == "other.jpg" ? sources_[1] : sources_[0];
}

Trio Bench::repetitions(const Trio &t, int group) const
{
    return {groupMedians(t.ours, group),     groupMedians(t.plain, group),
            groupMedians(t.plainNoFlush, group), groupMedians(t.lockStep, group),
            groupMedians(t.lockStepNoFlush, group), groupMedians(t.oursSameSender, group)};
}

void Bench::flushRows(const std::string &figure, const Trio &times, Target target)
{
    table_.ratio(figure, times.ours, times.plain, kMs, "plain, flushing", target);
    table_.ratio("... the same against a plain server that does not flush: what the flush costs", times.ours,
                 times.plainNoFlush, kMs, "plain, no flush", Target{});
}

} // namespace bench

// What ctest counts as a skipped test (SKIP_RETURN_CODE).
constexpr int kSkipStatus = 77;

int main(int argc, char **argv)
{
    try {
        const bench::Options options = bench::parseOptions(argc, argv);
        // While still single-threaded: the fixed ports are then free whatever
        // else runs on the machine, and the TCP counters count only this run.
        if (!private_network::enter()) {
            // The smoke run is a test: where no namespace can be made it is
            // skipped, with the reason, rather than failed.
            if (options.smoke) {
                std::fprintf(stderr, "upload_bench: SKIP: needs a private network namespace (root or "
                                     "unprivileged user namespaces)\n");
                return kSkipStatus;
            }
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
