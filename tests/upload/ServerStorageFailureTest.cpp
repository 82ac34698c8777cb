// Uploads whose file cannot be stored. Where the server can know it before
// the data (the file cannot be created, the name is taken by a directory,
// the space is short), the client gets "RST" right after the trigger and
// sends nothing; where the disk fills up only later, the write fails and the
// older file stays; where the name is a mount point, which no rename may
// replace, the last step of the store fails. Cases that need a small or
// read-only file system mount a tmpfs in a mount namespace of the test's own;
// the blocks ext4 keeps for root need a small ext4 image, loop-mounted there.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using Names = std::vector<std::string>;

enum class Obstacle {
    ReadOnlyFileSystem,
    NoInodeLeft,
    WorkingDirectoryRemoved,
    NameIsADirectory,
    DiskTooFull,
    // Free only in the blocks kept for root, and the server is not root.
    FreeOnlyForRoot,
};

struct RefusalCase {
    const char *label;
    Obstacle obstacle;
    std::int32_t size; // 0: chosen from the file system's free blocks
};

// A small ext4 file system with 5 % of its blocks kept for root, on an image
// file loop-mounted at `path` (the caller must be in a mount namespace of
// its own). Empty `why` once it is mounted.
class Ext4Mount {
public:
    Ext4Mount(const std::string &image, std::string path) : path_(std::move(path))
    {
        const std::string mkfs = ts::findProgram({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
        const std::string mount = ts::findProgram({"/usr/bin/mount", "/bin/mount"});
        if (mkfs.empty() || mount.empty()) {
            why = "mkfs.ext4 and mount are not installed";
            return;
        }
        std::string output;
        // Initialised in full at once: no background writes move the counts.
        if (!ts::runToEnd({mkfs, "-q", "-F", "-m", "5", "-E", "lazy_itable_init=0,lazy_journal_init=0", image,
                           "4M"},
                          &output)) {
            why = "cannot make the ext4 image: " + output;
            return;
        }
        if (!ts::runToEnd({mount, "-o", "loop", "-t", "ext4", image, path_}, &output)) {
            why = "cannot loop-mount the ext4 image: " + output;
            return;
        }
        mounted_ = true;
    }
    ~Ext4Mount()
    {
        if (mounted_) {
            (void)::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    Ext4Mount(const Ext4Mount &) = delete;
    Ext4Mount &operator=(const Ext4Mount &) = delete;

    std::string why;

private:
    std::string path_;
    bool mounted_ = false;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.label; }

class RefusedBeforeTheData : public ::testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(work_);
        size_ = GetParam().size;
        switch (GetParam().obstacle) {
        case Obstacle::ReadOnlyFileSystem:
            if (const std::string why = mountTmpfs("size=64k"); !why.empty()) {
                GTEST_SKIP() << why;
            }
            ts::writeFile(work_ + "/pic.jpg", old_);
            if (!mount_->remountReadOnly()) {
                GTEST_SKIP() << "cannot remount the tmpfs read-only";
            }
            reason_ = "upload refused: create image file: Read-only file system\n";
            break;
        case Obstacle::NoInodeLeft:
            // The root directory takes one of the two, the old file the other.
            if (const std::string why = mountTmpfs("nr_inodes=2"); !why.empty()) {
                GTEST_SKIP() << why;
            }
            ts::writeFile(work_ + "/pic.jpg", old_);
            reason_ = "upload refused: create image file: No space left on device\n";
            break;
        case Obstacle::WorkingDirectoryRemoved:
            reason_ = "upload refused: create image file: No such file or directory\n";
            break;
        case Obstacle::NameIsADirectory:
            ASSERT_EQ(::mkdir((work_ + "/pic.jpg").c_str(), 0755), 0);
            reason_ = "upload refused: existing name cannot be replaced: Is a directory\n";
            break;
        case Obstacle::DiskTooFull: {
            if (const std::string why = mountTmpfs("size=64k"); !why.empty()) {
                GTEST_SKIP() << why;
            }
            ts::writeFile(work_ + "/pic.jpg", old_);
            struct statvfs fs{};
            ASSERT_EQ(::statvfs(work_.c_str(), &fs), 0);
            const unsigned long long freeBytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
            if (freeBytes >= static_cast<unsigned long long>(GetParam().size)) {
                GTEST_SKIP() << "tmpfs does not enforce its size limit here";
            }
            reason_ = "upload refused: " + std::to_string(GetParam().size) + " bytes do not fit in the " +
                      std::to_string(freeBytes) + " bytes free\n";
            break;
        }
        case Obstacle::FreeOnlyForRoot:
            if (const std::string why = mountExt4(); !why.empty()) {
                GTEST_SKIP() << why;
            }
            break;
        }
        before_ = ts::listDir(work_);
        if (user_) {
            startUnprivilegedServer();
        } else {
            server_.emplace(work_);
        }
    }

    // Empty once the ext4 image is mounted on the working directory, writable
    // by the server's user (nobody: under its unit the server is no more
    // privileged), with an older file of that user's; otherwise why it cannot
    // be. Chooses an image size that fits in the free blocks but not in
    // those available to a user other than root.
    std::string mountExt4()
    {
        if (::geteuid() != 0) {
            return "needs root: loop devices and another user for the server";
        }
        user_ = ts::secondUser();
        if (!user_) {
            return "needs the user nobody mapped here, for a server that is not root";
        }
        if (!ts::enterPrivateMounts()) {
            return "no mount namespace of our own";
        }
        ext4_.emplace(dir_.file("disk.img"), work_);
        if (!ext4_->why.empty()) {
            return ext4_->why;
        }
        if (::chown(work_.c_str(), *user_, *user_) != 0) {
            return std::string("cannot hand the file system to nobody: ") + std::strerror(errno);
        }
        ts::writeFile(work_ + "/pic.jpg", old_);
        if (::chown((work_ + "/pic.jpg").c_str(), *user_, *user_) != 0) {
            return std::string("cannot hand the older file to nobody: ") + std::strerror(errno);
        }
        // Written back now, so that the counts the server sees are these.
        const int mounted = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = mounted >= 0 && ::syncfs(mounted) == 0;
        if (mounted >= 0) {
            ::close(mounted);
        }
        if (!synced) {
            return std::string("cannot write the ext4 image back: ") + std::strerror(errno);
        }
        struct statvfs fs{};
        if (::statvfs(work_.c_str(), &fs) != 0) {
            return std::string("statvfs: ") + std::strerror(errno);
        }
        const unsigned long long available = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        const unsigned long long freeBytes = static_cast<unsigned long long>(fs.f_bfree) * fs.f_frsize;
        if (freeBytes < available + 4 * fs.f_frsize) {
            return "ext4 kept no blocks for root here";
        }
        // Halfway between: more than nobody may have, less than is free.
        size_ = static_cast<std::int32_t>((available + freeBytes) / 2);
        reason_ = "upload refused: " + std::to_string(size_) + " bytes do not fit in the " +
                  std::to_string(available) + " bytes free\n";
        return "";
    }

    // The server as nobody, from a copy of its program that nobody can reach
    // (the build tree may sit where another user cannot).
    void startUnprivilegedServer()
    {
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(binDir_.path().c_str(), 0755), 0);
        const std::string program = binDir_.file("server");
        std::filesystem::copy_file(ts::serverBinary(), program);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
        ts::ProcessOptions options;
        options.workingDirectory = work_;
        options.stdinFromPipe = false;
        options.setup.user = user_;
        unprivileged_.emplace(std::vector<std::string>{program}, options);
        ASSERT_TRUE(unprivileged_->out.waitFor("server: waiting for connections...\n"))
            << unprivileged_->err.text();
    }

    ts::OutputCollector &serverErr() { return unprivileged_ ? unprivileged_->err : server_->err(); }

    // Empty once the tmpfs is mounted on the working directory; otherwise why
    // it cannot be.
    std::string mountTmpfs(const std::string &options)
    {
        if (!ts::enterPrivateMounts()) {
            return "no mount namespace of our own (needs root or user namespaces)";
        }
        mount_.emplace(work_, options);
        return mount_->mounted() ? "" : "cannot mount tmpfs: " + mount_->error();
    }

    ts::TempDir dir_;
    ts::TempDir binDir_;
    const std::string work_ = dir_.file("work");
    std::optional<TmpfsMount> mount_;
    std::optional<Ext4Mount> ext4_;
    const std::string old_ = ts::randomBytes(4096, 1);
    std::int32_t size_ = 0;
    std::optional<unsigned> user_; // none: the server runs as the caller
    std::string reason_;
    Names before_;
    // Declared last: the server ends before the mount goes.
    std::optional<ts::ServerProcess> server_;
    std::optional<ts::Process> unprivileged_;
};

TEST_P(RefusedBeforeTheData, RstRightAfterTheTriggerWithTheReasonAndNothingTouched)
{
    if (GetParam().obstacle == Obstacle::WorkingDirectoryRemoved) {
        ASSERT_EQ(::rmdir(work_.c_str()), 0);
    }
    ts::Connection connection = openSession();
    const std::int32_t size = size_;
    // No data is sent: a server that accepted would now wait for it.
    EXPECT_EQ(sendMetadata(connection, nameMessage("pic.jpg"), size, calcChecksum(size)).verdict, "RST");
    EXPECT_TRUE(serverErr().waitFor(reason_)) << serverErr().text();
    // The connection is back at its commands at once.
    connection.send("hello\n");
    EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);

    if (GetParam().obstacle == Obstacle::WorkingDirectoryRemoved) {
        EXPECT_FALSE(ts::fileExists(work_));
        return;
    }
    EXPECT_EQ(ts::listDir(work_), before_) << "nothing created, nothing removed";
    if (GetParam().obstacle != Obstacle::NameIsADirectory) {
        EXPECT_EQ(ts::readFile(work_ + "/pic.jpg"), old_);
    }
}

INSTANTIATE_TEST_SUITE_P(Storage, RefusedBeforeTheData,
                         ::testing::Values(RefusalCase{"ReadOnlyFileSystem", Obstacle::ReadOnlyFileSystem, 1234},
                                           RefusalCase{"NoInodeLeft", Obstacle::NoInodeLeft, 1234},
                                           RefusalCase{"WorkingDirectoryRemoved", Obstacle::WorkingDirectoryRemoved, 1234},
                                           RefusalCase{"NameIsADirectory", Obstacle::NameIsADirectory, 1234},
                                           RefusalCase{"DiskTooFull", Obstacle::DiskTooFull, 200000},
                                           RefusalCase{"FreeOnlyForRoot", Obstacle::FreeOnlyForRoot, 0}),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.label; });

class ServerStorageFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ts::enterPrivateMounts()) {
            GTEST_SKIP() << "needs a mount namespace of its own (root or user namespaces)";
        }
        mount_.emplace(dir_.path(), "size=64k");
        if (!mount_->mounted()) {
            GTEST_SKIP() << "cannot mount tmpfs: " << mount_->error();
        }
        ts::writeFile(dir_.file("pic.jpg"), old_);
    }

    void startServer() { server_.emplace(dir_.path()); }

    ts::TempDir dir_;
    std::optional<TmpfsMount> mount_;
    // Declared last: the server ends before the mount goes.
    std::optional<ts::ServerProcess> server_;
    const std::string old_ = ts::randomBytes(4096, 1);
};

// Nothing is reserved at the verdict, so two uploads that each fit may both
// be accepted; the one that finds the disk full when it writes gets "RST".
TEST_F(ServerStorageFailure, DiskFilledAfterTheVerdictFailsTheWriteAndKeepsTheOldFile)
{
    struct statvfs fs{};
    ASSERT_EQ(::statvfs(dir_.path().c_str(), &fs), 0);
    const auto freeBytes = static_cast<std::int64_t>(fs.f_bavail * fs.f_frsize);
    const auto each = static_cast<std::int32_t>(freeBytes * 2 / 3);
    if (freeBytes > 1024 * 1024 || each <= 8192) {
        GTEST_SKIP() << "tmpfs does not enforce its size limit here";
    }
    startServer();
    ts::Connection first = openSession();
    ts::Connection second = openSession();
    ASSERT_EQ(sendMetadata(first, nameMessage("first.jpg"), each, calcChecksum(each)).verdict, "ACK");
    ASSERT_EQ(sendMetadata(second, nameMessage("pic.jpg"), each, calcChecksum(each)).verdict, "ACK");
    const std::string firstImage = ts::randomBytes(static_cast<std::size_t>(each), 2);
    EXPECT_EQ(sendData(first, firstImage), "ACK");
    EXPECT_EQ(sendData(second, ts::randomBytes(static_cast<std::size_t>(each), 3)), "RST");
    EXPECT_TRUE(server_->err().waitFor("upload refused: write image file: No space left on device\n"))
        << server_->err().text();
    EXPECT_EQ(ts::listDir(dir_.path()), (Names{"first.jpg", "pic.jpg"})) << "no partial or temporary file";
    EXPECT_EQ(ts::readFile(dir_.file("pic.jpg")), old_);
    EXPECT_TRUE(ts::readFile(dir_.file("first.jpg")) == firstImage) << "stored bytes differ";

    // The failed upload's space is free again: a small image still fits.
    const std::string small = ts::randomBytes(8192, 4);
    EXPECT_EQ(upload(second, "small.jpg", small), "ACKACK");
    EXPECT_EQ(ts::readFile(dir_.file("small.jpg")), small);
}

// A file bound onto itself: the same file, but now a mount point.
class SelfBindMount {
public:
    explicit SelfBindMount(std::string path) : path_(std::move(path))
    {
        mounted_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!mounted_) {
            error_ = std::strerror(errno);
        }
    }
    ~SelfBindMount()
    {
        if (mounted_) {
            (void)::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    SelfBindMount(const SelfBindMount &) = delete;
    SelfBindMount &operator=(const SelfBindMount &) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::string &error() const { return error_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

// The last step of a store, putting the file under its name, fails: a mount
// point cannot be replaced. Where names can be exchanged the exchange fails;
// where they cannot (GlusterFS and NFS, stood for by a preload) the plain
// rename is the step that fails. Either way the client hears "RST", the file
// under the name, which every earlier step may look at, keeps its contents,
// and no temporary name stays. A name free when the upload starts may be
// taken by the time its last byte arrives: the file that appeared is kept.
enum class Exchange { Available, Unavailable };
enum class Temporaries { Unnamed, Named };
enum class NameAtTheTrigger { TakenByAnOlderFile, Free };

struct PlacementCase {
    const char *label;
    Exchange exchange;
    Temporaries temporaries;
    NameAtTheTrigger name;
};

void PrintTo(const PlacementCase &c, std::ostream *os) { *os << c.label; }

class ServerRenameFailure : public ::testing::TestWithParam<PlacementCase> {
protected:
    void SetUp() override
    {
        if (!ts::enterPrivateMounts()) {
            GTEST_SKIP() << "needs a mount namespace of its own (root or user namespaces)";
        }
        if (GetParam().name == NameAtTheTrigger::TakenByAnOlderFile) {
            takeTheName();
            if (!mount_->mounted()) {
                GTEST_SKIP() << "cannot bind-mount a file: " << mount_->error();
            }
        }
        std::string preload;
        if (GetParam().temporaries == Temporaries::Named) {
            preload = UPLOAD_NO_UNNAMED_FILES_LIB;
        }
        if (GetParam().exchange == Exchange::Unavailable) {
            preload += (preload.empty() ? "" : ":") + std::string(UPLOAD_NO_EXCHANGE_LIB);
        }
        if (!preload.empty()) {
            preloads_.emplace(preload);
        }
        server_.emplace(dir_.path());
    }

    // The older file, bound onto itself so that no rename may replace it.
    void takeTheName()
    {
        ts::writeFile(dir_.file("pic.jpg"), old_);
        mount_.emplace(dir_.file("pic.jpg"));
    }

    ts::TempDir dir_;
    const std::string old_ = ts::randomBytes(4096, 4);
    std::optional<SelfBindMount> mount_;
    std::optional<ts::ScopedPreload> preloads_;
    std::optional<ts::ServerProcess> server_;
};

TEST_P(ServerRenameFailure, AnswersRstAndKeepsTheOldFile)
{
    ts::Connection connection = openSession();
    const std::string image = ts::randomBytes(20000, 5);
    if (GetParam().name == NameAtTheTrigger::TakenByAnOlderFile) {
        EXPECT_EQ(upload(connection, "pic.jpg", image), "ACKRST");
    } else {
        const auto size = static_cast<std::int32_t>(image.size());
        ASSERT_EQ(sendMetadata(connection, nameMessage("pic.jpg"), size, calcChecksum(size)).verdict, "ACK");
        // The store can be put in place only once the last byte is in.
        connection.send(std::string_view(image).substr(0, image.size() - 1));
        takeTheName();
        if (!mount_->mounted()) {
            GTEST_SKIP() << "cannot bind-mount a file: " << mount_->error();
        }
        EXPECT_EQ(sendData(connection, std::string_view(image).substr(image.size() - 1)), "RST");
    }
    EXPECT_TRUE(server_->err().waitFor("upload refused: rename image file: Device or resource busy\n"))
        << server_->err().text();
    EXPECT_EQ(ts::readFile(dir_.file("pic.jpg")), old_);
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"pic.jpg"}) << "no temporary file stays";
    EXPECT_EQ(occurrences(server_->out().text(), kStoredNotice), 0U);

    // The connection goes on; another name is stored.
    EXPECT_EQ(upload(connection, "other.jpg", "other"), "ACKACK");
    EXPECT_EQ(ts::readFile(dir_.file("other.jpg")), "other");
    EXPECT_EQ(ts::listDir(dir_.path()), (Names{"other.jpg", "pic.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(
    Storage, ServerRenameFailure,
    ::testing::Values(
        PlacementCase{"UnnamedFile", Exchange::Available, Temporaries::Unnamed, NameAtTheTrigger::TakenByAnOlderFile},
        PlacementCase{"NamedTemporaryFile", Exchange::Available, Temporaries::Named,
                      NameAtTheTrigger::TakenByAnOlderFile},
        PlacementCase{"UnnamedFileNoExchange", Exchange::Unavailable, Temporaries::Unnamed,
                      NameAtTheTrigger::TakenByAnOlderFile},
        PlacementCase{"NamedTemporaryFileNoExchange", Exchange::Unavailable, Temporaries::Named,
                      NameAtTheTrigger::TakenByAnOlderFile},
        PlacementCase{"UnnamedFileNoExchangeNameFreeAtTheTrigger", Exchange::Unavailable, Temporaries::Unnamed,
                      NameAtTheTrigger::Free},
        PlacementCase{"NamedTemporaryFileNoExchangeNameFreeAtTheTrigger", Exchange::Unavailable,
                      Temporaries::Named, NameAtTheTrigger::Free}),
    [](const ::testing::TestParamInfo<PlacementCase> &info) { return std::string(info.param.label); });

} // namespace
