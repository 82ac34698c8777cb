// The early writing of an upload to disk changes when its bytes reach the
// disk, never which: the same bytes are stored whether it is on (a file of
// megabytes on a disk), off (a short file, a file system in memory) or
// refused by the kernel (a preloaded stand-in for a sandbox without the
// call). Where it is on, every whole megabyte is handed to the disk once, in
// order, before the final flush; where it is off, not one; where the kernel
// refuses it, it is asked once for each file and never again for that file.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/vfs.h>
#include <linux/magic.h>

#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;

constexpr std::uint64_t kMiB = 1024 * 1024;

enum class Where { Disk, Memory };
enum class Spy { Record, Refuse };

struct WriteBehindCase {
    const char *label;
    Where where;
    Spy spy;
    std::size_t size;
    // The bytes whose writing is started early, from the start of the file
    // (refused: asked for once, whatever the length).
    std::uint64_t startedEarly;
};

void PrintTo(const WriteBehindCase &c, std::ostream *os) { *os << c.label; }

struct Range {
    std::uint64_t offset;
    std::uint64_t length;
    unsigned flags;
};

std::vector<Range> recordedRanges(const std::string &path)
{
    std::vector<Range> ranges;
    if (!ts::fileExists(path)) {
        return ranges;
    }
    std::istringstream lines(ts::readFile(path));
    Range range{};
    while (lines >> range.offset >> range.length >> range.flags) {
        ranges.push_back(range);
    }
    return ranges;
}

bool onMemoryFileSystem(const std::string &path)
{
    struct statfs fs{};
    return ::statfs(path.c_str(), &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

class WriteBehindStore : public ::testing::TestWithParam<WriteBehindCase> {
protected:
    void SetUp() override
    {
        if (GetParam().where == Where::Memory) {
            if (!ts::enterPrivateMounts()) {
                GTEST_SKIP() << "needs a mount namespace of its own (root or user namespaces)";
            }
            mount_.emplace(dir_.path(), "size=64m");
            if (!mount_->mounted()) {
                GTEST_SKIP() << "cannot mount tmpfs: " << mount_->error();
            }
        } else if (onMemoryFileSystem(dir_.path())) {
            GTEST_SKIP() << "the scratch directory is kept in memory, not on a disk";
        }
        spy_.emplace("SYNC_FILE_RANGE_SPY", records_.file("calls"));
        if (GetParam().spy == Spy::Refuse) {
            refuse_.emplace("SYNC_FILE_RANGE_REFUSE", "1");
        }
        preload_.emplace(UPLOAD_SYNC_FILE_RANGE_SPY_LIB);
        server_.emplace(dir_.path());
    }

    ts::TempDir records_;
    ts::TempDir dir_;
    std::optional<TmpfsMount> mount_;
    std::optional<ts::ScopedEnv> spy_;
    std::optional<ts::ScopedEnv> refuse_;
    std::optional<ts::ScopedPreload> preload_;
    // Declared last: the server ends before the mount goes.
    std::optional<ts::ServerProcess> server_;
};

TEST_P(WriteBehindStore, StoresTheSameBytesAndStartsEachWholeMegabyteOnce)
{
    const WriteBehindCase &c = GetParam();
    const std::string image = ts::randomBytes(c.size, 7);
    ts::Connection connection = openSession();
    ASSERT_EQ(upload(connection, "wb.jpg", image), "ACKACK") << server_->err().text();
    EXPECT_TRUE(ts::readFile(dir_.file("wb.jpg")) == image) << "the stored bytes differ from those sent";

    // A second upload on the same connection starts again from its own
    // first byte.
    const std::string second = ts::randomBytes(c.size, 8);
    ASSERT_EQ(upload(connection, "wb2.jpg", second), "ACKACK") << server_->err().text();
    EXPECT_TRUE(ts::readFile(dir_.file("wb2.jpg")) == second) << "the stored bytes differ from those sent";

    const std::vector<Range> ranges = recordedRanges(records_.file("calls"));
    if (c.spy == Spy::Refuse) {
        // Once per file, at its first whole megabyte; after the refusal the
        // kernel is not asked again for that file, and is asked anew for
        // the next.
        ASSERT_EQ(ranges.size(), 2U) << "asks for two files";
        for (const Range &range : ranges) {
            EXPECT_EQ(range.offset, 0U);
        }
        return;
    }
    // Each file's ranges follow one another from 0, whole megabytes only.
    std::uint64_t next = 0;
    int files = 0;
    for (const Range &range : ranges) {
        EXPECT_EQ(range.flags, 2U) << "only starts the writing (SYNC_FILE_RANGE_WRITE), never waits";
        EXPECT_EQ(range.length % kMiB, 0U) << "a range of whole megabytes";
        EXPECT_GT(range.length, 0U);
        if (range.offset == 0) {
            if (files > 0) {
                EXPECT_EQ(next, c.startedEarly) << "the first file's whole megabytes";
            }
            ++files;
            next = 0;
        }
        EXPECT_EQ(range.offset, next) << "ranges in order, none twice, none skipped";
        next = range.offset + range.length;
    }
    if (c.startedEarly == 0) {
        EXPECT_TRUE(ranges.empty()) << ranges.size() << " ranges started";
    } else {
        EXPECT_EQ(files, 2) << "each upload writes behind";
        EXPECT_EQ(next, c.startedEarly) << "every whole megabyte, and nothing of the tail";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, WriteBehindStore,
    ::testing::Values(
        WriteBehindCase{"MegabytesOnADisk", Where::Disk, Spy::Record, 3 * kMiB + kMiB / 2 + 123, 3 * kMiB},
        WriteBehindCase{"WholeMegabytesOnADisk", Where::Disk, Spy::Record, 2 * kMiB, 2 * kMiB},
        WriteBehindCase{"ExactlyOneMegabyteOnADisk", Where::Disk, Spy::Record, kMiB, kMiB},
        WriteBehindCase{"ShortFileOnADisk", Where::Disk, Spy::Record, kMiB - 1, 0},
        WriteBehindCase{"MegabytesInMemory", Where::Memory, Spy::Record, 3 * kMiB + 5, 0},
        WriteBehindCase{"RefusedByTheKernel", Where::Disk, Spy::Refuse, 3 * kMiB + kMiB / 2 + 123, kMiB}),
    [](const ::testing::TestParamInfo<WriteBehindCase> &info) { return info.param.label; });

} // namespace
