// Uploads whose file cannot be written: the server's working directory is a
// small or read-only tmpfs in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
            GTEST_SKIP() << "no mount namespace of our own";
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

} // namespace
