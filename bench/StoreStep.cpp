// The store step alone, in this process, on the file system the benchmark
// runs on: a maximal file written into an unnamed file and given its name,
// onto fresh names or over one name, with and without the flushes. It shows
// what replacing a file costs in each order. (ext4, for one, flushes a new
// file's unwritten blocks when a rename replaces an older file, and freeing
// the older file's pages and blocks is paid by whatever removes its last
// name, unless it is still open.)
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "Bench.hpp"
#include "Measures.hpp"

namespace bench {
namespace {

enum class Order {
    FreshNames,         // every file onto a name of its own
    RenameOver,         // rename over the older file, which is closed
    ServerOrder,        // the older file held open, the names exchanged, the older one removed
    FreshNamesNoFlush,  // as FreshNames, nothing flushed
    RenameOverNoFlush,  // as RenameOver, nothing flushed
};

constexpr const char *kTemporary = ".store-step";

struct StepTimes {
    double toVerdict = 0;    // until the server could answer "ACK"
    double afterVerdict = 0; // what is left to do after it
};

bool flushes(Order order) { return order != Order::FreshNamesNoFlush && order != Order::RenameOverNoFlush; }

// One file of `bytes` put under `name` in the directory `dir` in `order`.
StepTimes storeOnce(int dir, const std::string &name, const std::vector<char> &bytes, Order order)
{
    StepTimes t;
    const auto start = Clock::now();
    wire::Fd file{::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644)};
    if (!file.valid() || wire::writeAll(file.get(), bytes.data(), bytes.size()) < 0) {
        failSystem("write an unnamed file");
    }
    if (flushes(order) && ::fsync(file.get()) < 0) {
        failSystem("fsync");
    }
    wire::Fd older;
    if (order == Order::ServerOrder) {
        older = wire::Fd{::openat(dir, name.c_str(), O_WRONLY | O_CLOEXEC)};
        if (!older.valid()) {
            failSystem("open the older file");
        }
    }
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir, kTemporary, AT_SYMLINK_FOLLOW) < 0) {
        failSystem("linkat");
    }
    file.reset();
    const int renamed = order == Order::ServerOrder
                            ? ::renameat2(dir, kTemporary, dir, name.c_str(), RENAME_EXCHANGE)
                            : ::renameat(dir, kTemporary, dir, name.c_str());
    if (renamed < 0) {
        failSystem("rename");
    }
    if (flushes(order) && ::fsync(dir) < 0) {
        failSystem("fsync the directory");
    }
    if (order == Order::ServerOrder && ::unlinkat(dir, kTemporary, 0) < 0) {
        failSystem("unlink the older file");
    }
    t.toVerdict = secondsSince(start);
    const auto after = Clock::now();
    older.reset();
    t.afterVerdict = secondsSince(after);
    return t;
}

std::string fileSystemName(int dir)
{
    struct statfs fs{};
    if (::fstatfs(dir, &fs) < 0) {
        return "an unknown file system";
    }
    switch (fs.f_type) {
    case EXT4_SUPER_MAGIC:
        return "ext4 (or ext2/3)";
    case TMPFS_MAGIC:
        return "tmpfs";
    case XFS_SUPER_MAGIC:
        return "xfs";
    case BTRFS_SUPER_MAGIC:
        return "btrfs";
    default:
        return fixed(static_cast<double>(fs.f_type), "file system type %.0f");
    }
}

} // namespace

void Bench::storeStep()
{
    const std::string path = dir_.path() + "/store-step";
    std::filesystem::create_directories(path);
    const wire::Fd dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir.valid()) {
        failSystem("open " + path);
    }
    {
        const wire::Fd probe{::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644)};
        if (!probe.valid()) {
            table_.note("store step: not measured, this file system has no unnamed files");
            return;
        }
    }
    const std::vector<Order> orders = {Order::FreshNames, Order::RenameOver, Order::ServerOrder,
                                       Order::FreshNamesNoFlush, Order::RenameOverNoFlush};
    std::vector<std::vector<double>> toVerdict(orders.size()), afterVerdict(orders.size());
    for (int trial = 0; trial < bigTrials(); ++trial) {
        for (std::size_t o = 0; o < orders.size(); ++o) {
            const Order order = orders[o];
            const bool over = order == Order::RenameOver || order == Order::ServerOrder ||
                              order == Order::RenameOverNoFlush;
            if (over) {
                // The older file, just stored, as after an upload.
                (void)storeOnce(dir.get(), "same", sources_[1], Order::FreshNames);
            }
            double to = 0;
            double after = 0;
            for (int i = 0; i < kUploadsInARow; ++i) {
                const StepTimes t = storeOnce(dir.get(), over ? "same" : "fresh" + std::to_string(i),
                                              sources_[static_cast<std::size_t>(i % 2)], order);
                to += t.toVerdict;
                after += t.afterVerdict;
            }
            toVerdict[o].push_back(to);
            afterVerdict[o].push_back(after);
            for (const auto &entry : std::filesystem::directory_iterator(path)) {
                std::filesystem::remove(entry.path());
            }
        }
    }
    const auto of = [&](Order order, const std::vector<std::vector<double>> &v) {
        for (std::size_t o = 0; o < orders.size(); ++o) {
            if (orders[o] == order) {
                return groupMedians(v[o], bigGroup());
            }
        }
        return std::vector<double>{};
    };
    const auto med = [&](Order order, const std::vector<std::vector<double>> &v) { return median(of(order, v)); };
    const std::string n = std::to_string(kUploadsInARow);
    const double fresh = med(Order::FreshNames, toVerdict);
    const double freshNoFlush = med(Order::FreshNamesNoFlush, toVerdict);
    table_.ratio("store step alone, " + n + " maximal files over one name, flushed, renamed over the closed older file",
                 of(Order::RenameOver, toVerdict), of(Order::FreshNames, toVerdict), kMs, "fresh names", Target{});
    table_.ratio("store step alone, " + n +
                     " maximal files over one name, the server's order: older file held open, names exchanged",
                 of(Order::ServerOrder, toVerdict), of(Order::FreshNames, toVerdict), kMs, "fresh names", Target{});
    table_.ratio("store step alone, " + n + " maximal files over one name, nothing flushed, renamed over",
                 of(Order::RenameOverNoFlush, toVerdict), of(Order::FreshNamesNoFlush, toVerdict), kMs, "fresh names",
                 Target{});
    table_.note("store step measured on " + fileSystemName(dir.get()) +
                fixed((fresh - freshNoFlush) / kUploadsInARow * 1000, ": the two flushes of a maximal file cost %.2f ms") +
                fixed(med(Order::ServerOrder, afterVerdict) / kUploadsInARow * 1000,
                      "; in the server's order, freeing the older file after the verdict takes %.2f ms"));
}

} // namespace bench
