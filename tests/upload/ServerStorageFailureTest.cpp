// Uploads whose file cannot be stored: the server's working directory is a
// small or read-only tmpfs in a mount namespace of the test's own, or the
// name to store under is a mount point, which no rename may replace.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include "Checksum.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using Names = std::vector<std::string>;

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

TEST_F(ServerStorageFailure, FullDiskAnswersRstAndKeepsTheOldFile)
{
    struct statvfs fs{};
    ASSERT_EQ(::statvfs(dir_.path().c_str(), &fs), 0);
    const std::size_t image_size = 200000;
    if (static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= image_size) {
        GTEST_SKIP() << "tmpfs does not enforce its size limit here";
    }
    startServer();
    ts::Connection connection = openSession();
    EXPECT_EQ(upload(connection, "pic.jpg", ts::randomBytes(image_size, 2)), "ACKRST");
    EXPECT_TRUE(server_->err().waitFor("write image file: No space left on device\n"))
        << server_->err().text();
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"pic.jpg"}) << "no partial or temporary file";
    EXPECT_EQ(ts::readFile(dir_.file("pic.jpg")), old_);

    // The failed upload's space is free again: a small image still fits.
    const std::string small = ts::randomBytes(8192, 3);
    EXPECT_EQ(upload(connection, "small.jpg", small), "ACKACK");
    EXPECT_EQ(ts::readFile(dir_.file("small.jpg")), small);
    EXPECT_EQ(ts::listDir(dir_.path()), (Names{"pic.jpg", "small.jpg"}));
}

TEST_F(ServerStorageFailure, ReadOnlyDirectoryAnswersRstAndLeavesNothing)
{
    if (!mount_->remountReadOnly()) {
        GTEST_SKIP() << "cannot remount the tmpfs read-only";
    }
    startServer();
    ts::Connection connection = openSession();
    EXPECT_EQ(upload(connection, "pic.jpg", ts::randomBytes(1234, 2)), "ACKRST");
    EXPECT_TRUE(server_->err().waitFor("create image file: Read-only file system\n"))
        << server_->err().text();
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"pic.jpg"});
    EXPECT_EQ(ts::readFile(dir_.file("pic.jpg")), old_);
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

// The last step of a store, the rename onto the name, fails (a mount point
// cannot be replaced): the client hears "RST", and the file under the name,
// which every earlier step may look at, keeps its contents.
class ServerRenameFailure : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (!ts::enterPrivateMounts()) {
            GTEST_SKIP() << "needs a mount namespace of its own (root or user namespaces)";
        }
        ts::writeFile(dir_.file("pic.jpg"), old_);
        mount_.emplace(dir_.file("pic.jpg"));
        if (!mount_->mounted()) {
            GTEST_SKIP() << "cannot bind-mount a file: " << mount_->error();
        }
        if (GetParam()) {
            noUnnamedFiles_.emplace(UPLOAD_NO_UNNAMED_FILES_LIB);
        }
        server_.emplace(dir_.path());
    }

    ts::TempDir dir_;
    const std::string old_ = ts::randomBytes(4096, 4);
    std::optional<SelfBindMount> mount_;
    std::optional<ts::ScopedPreload> noUnnamedFiles_;
    std::optional<ts::ServerProcess> server_;
};

TEST_P(ServerRenameFailure, AnswersRstAndKeepsTheOldFile)
{
    ts::Connection connection = openSession();
    EXPECT_EQ(upload(connection, "pic.jpg", ts::randomBytes(20000, 5)), "ACKRST");
    EXPECT_TRUE(server_->err().waitFor("\nupload refused: rename image file: Device or resource busy\n"))
        << server_->err().text();
    EXPECT_EQ(ts::readFile(dir_.file("pic.jpg")), old_);
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"pic.jpg"}) << "no temporary file stays";
    EXPECT_EQ(occurrences(server_->out().text(), kStoredNotice), 0U);

    // The connection goes on; another name is stored.
    EXPECT_EQ(upload(connection, "other.jpg", "other"), "ACKACK");
    EXPECT_EQ(ts::readFile(dir_.file("other.jpg")), "other");
    EXPECT_EQ(ts::listDir(dir_.path()), (Names{"other.jpg", "pic.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerRenameFailure, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "NamedTemporaryFile" : "UnnamedFile";
                         });

} // namespace
