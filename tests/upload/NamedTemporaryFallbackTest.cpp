// Uploads on a file system without unnamed files: the server falls back to a
// named temporary file, which must never outlive a failed upload.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Checksum.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using Names = std::vector<std::string>;

bool holdsTemporaryFile(const std::string &dir)
{
    for (const auto &name : ts::listDir(dir)) {
        if (name.rfind(".incoming-", 0) == 0) {
            return true;
        }
    }
    return false;
}

class NamedTemporaryFallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ts::writeFile(dir_.file("pic.jpg"), old_);
        server_.emplace(dir_.path());
    }

    // Serving processes end once their connection is gone.
    bool servingProcessesEnded()
    {
        const auto deadline = ts::Clock::now() + 15s;
        while (!ts::childrenOf(server_->process().pid()).empty()) {
            if (ts::Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    ts::TempDir dir_;
    const std::string old_ = ts::randomBytes(4096, 1);
    const ts::ScopedPreload noUnnamedFiles_{UPLOAD_NO_UNNAMED_FILES_LIB};
    std::optional<ts::ServerProcess> server_;
};

TEST_F(NamedTemporaryFallback, StoresTheImageAndLeavesNoTemporaryFile)
{
    const std::string image = ts::randomBytes(300000, 2);
    ts::Connection connection = openSession();
    EXPECT_EQ(upload(connection, "pic.jpg", image), "ACKACK");
    EXPECT_TRUE(ts::readFile(dir_.file("pic.jpg")) == image) << "stored bytes differ";
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"pic.jpg"});
}

TEST_F(NamedTemporaryFallback, ClientResetInTheMiddleOfTheDataLeavesOnlyTheOldFile)
{
    constexpr std::int32_t kAnnounced = 100000;
    ts::Connection connection = openSession();
    ASSERT_EQ(sendMetadata(connection, nameMessage("pic.jpg"), kAnnounced, calcChecksum(kAnnounced))
                  .verdict,
              "ACK");
    connection.send(ts::randomBytes(1000, 3));
    // The partial upload sits in a named temporary file: the fallback is in use.
    const auto deadline = ts::Clock::now() + 10s;
    while (!holdsTemporaryFile(dir_.path()) && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(holdsTemporaryFile(dir_.path())) << "no named temporary file was used";

    // The reset makes the server's verdict a send on a reset connection,
    // which ends the serving process at once.
    connection.abort();
    ASSERT_TRUE(servingProcessesEnded());
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"pic.jpg"});
    EXPECT_EQ(ts::readFile(dir_.file("pic.jpg")), old_);
}

} // namespace
