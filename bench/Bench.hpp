// The benchmark run: its options, the programs it holds against each other
// and the groups of rows it measures. The upload rows live in
// UploadRows.cpp, the rows about processes (greetings, memory) in
// ProcessRows.cpp, the store step alone in StoreStep.cpp, the upload under a
// stranger's attack in AttackRows.cpp, the upload through HAProxy with TLS
// in TlsRows.cpp.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "BenchCommon.hpp"
#include "ScratchDir.hpp"
#include "Table.hpp"

namespace bench {

// The plain servers and the floor listen next to the real one.
inline constexpr std::uint16_t kPlainPort = 26390;
inline constexpr std::uint16_t kFloorPort = 26391;
inline constexpr std::uint16_t kPlainNoFlushPort = 26392;
inline constexpr std::uint16_t kLockStepPort = 26393;
inline constexpr std::uint16_t kLockStepNoFlushPort = 26394;
inline constexpr std::uint16_t kDurableFloorPort = 26395;
inline constexpr std::uint16_t kDurableFloorBehindPort = 26396;
// Uploads in a row on one connection.
inline constexpr int kUploadsInARow = 5;
// Parallel connectors of the second greeting run.
inline constexpr int kParallelConnectors = 8;
inline constexpr auto kRowWait = kTransferDeadline;

inline const std::vector<std::string> kGroups = {"single", "attack", "connection", "burst", "store", "greetings", "memory", "cpu",
                                                 "tls"};

// A cgroup of one server's processes, for the CPU they spend (cpuacct);
// not valid where none can be made.
class CpuGroup {
public:
    CpuGroup(pid_t pid, const std::string &name);
    ~CpuGroup();
    CpuGroup(const CpuGroup &) = delete;
    CpuGroup &operator=(const CpuGroup &) = delete;
    [[nodiscard]] bool valid() const { return !path_.empty(); }
    [[nodiscard]] const std::string &path() const { return path_; }

private:
    std::string path_;
};

struct Options {
    bool smoke = false;
    int reps = 7;
    // Trials per repetition of the single and the small uploads: a
    // repetition is the median of its trials, which keeps one stall of the
    // shared machine from widening the spread. The rows of many transfers
    // each (maximal uploads in a row, bursts, greetings) and the store step
    // take about half as many.
    int group = 9;
    int parallel = 64;
    int greetings = 2000;
    // Idle connections held at once for the memory of many.
    int idleConnections = 1000;
    std::set<std::string> only;
    std::string server;
    std::string client;
    std::string plain;
};

// Sums of one figure's times: ours, the plain server that flushes where ours
// does, and the plain server that does not flush; where asked, the plain
// server that speaks our lock-step exchange, flushing and not, and ours
// driven by the same sender as that one.
struct Trio {
    std::vector<double> ours;
    std::vector<double> plain;
    std::vector<double> plainNoFlush;
    std::vector<double> lockStep;
    std::vector<double> lockStepNoFlush;
    std::vector<double> oursSameSender;
};

class Bench {
public:
    explicit Bench(Options options) : o_(std::move(options)) {}
    int run();

private:
    [[nodiscard]] bool wanted(const std::string &group) const { return o_.only.empty() || o_.only.contains(group); }
    [[nodiscard]] std::string source(const std::string &file) const { return sourceDir_ + "/" + file; }
    [[nodiscard]] const std::vector<char> &bytesOf(const std::string &file) const;
    // Trials the rows of many maximal transfers each take per repetition
    // and in all, and the repetitions trials make.
    [[nodiscard]] int bigGroup() const { return (o_.group + 1) / 2; }
    [[nodiscard]] int trials() const { return o_.reps * o_.group; }
    [[nodiscard]] int bigTrials() const { return o_.reps * bigGroup(); }
    [[nodiscard]] std::vector<double> repetitions(const std::vector<double> &t) const
    {
        return groupMedians(t, o_.group);
    }
    [[nodiscard]] Trio repetitions(const Trio &t, int group) const;

    // A figure held against the plain server that flushes where ours does,
    // followed by a row against the one that does not: what the flush costs.
    void flushRows(const std::string &figure, const Trio &times, Target target);

    // UploadRows.cpp
    void singleUploads();
    void inARow(const std::vector<std::string> &files, bool toOneName, bool lockStep, Trio &times);
    void uploadsOnOneConnection();
    void simultaneousUploads();
    // StoreStep.cpp
    void storeStep();
    // AttackRows.cpp
    void underAttack();
    // ProcessRows.cpp
    void greetings();
    void memory();
    // TlsRows.cpp
    void tlsUploads();
    // CpuRows.cpp
    void cpuAndIdleMemory();

    Options o_;
    scratch::Directory dir_{"upload-bench"};
    std::string served_;
    std::string plainDir_;
    std::string plainNoFlushDir_;
    std::string lockStepDir_;
    std::string lockStepNoFlushDir_;
    std::string floorDir_;
    std::string sourceDir_;
    std::vector<std::vector<char>> sources_;
    std::vector<char> small_;
    pid_t server_ = -1;
    pid_t plain_ = -1;
    pid_t lockStep_ = -1;
    const CpuGroup *oursCpu_ = nullptr;
    const CpuGroup *plainCpu_ = nullptr;
    const CpuGroup *lockStepCpu_ = nullptr;
    Table table_;
};

} // namespace bench
