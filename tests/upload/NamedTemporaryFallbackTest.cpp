// Uploads on a file system without unnamed files: the server falls back to a
// named temporary file, which must never outlive a failed upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Checksum.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using Names = std::vector<std::string>;

std::vector<std::string> temporaryFiles(const std::string &dir)
{
    std::vector<std::string> found;
    for (const auto &name : ts::listDir(dir)) {
        if (name.rfind(".incoming-", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

bool holdsTemporaryFile(const std::string &dir) { return !temporaryFiles(dir).empty(); }

bool waitForTemporaryFile(const std::string &dir)
{
    const auto deadline = ts::Clock::now() + 10s;
    while (!holdsTemporaryFile(dir) && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return holdsTemporaryFile(dir);
}

// A temporary name taken apart, as an operator would: the final name it is
// for follows the first dot after the tag; before it, from the right, the
// tag, the process id and the namespace, which hold no dashes, and the host
// name, which may.
struct TemporaryName {
    std::string host;
    std::string pidNamespace;
    std::string pid;
    std::string tag;
    std::string finalName;
};

std::optional<TemporaryName> parseTemporaryName(const std::string &name, const std::string &finalName)
{
    if (!name.ends_with("." + finalName)) {
        return std::nullopt;
    }
    std::string rest = name.substr(std::string{".incoming-"}.size(),
                                   name.size() - finalName.size() - 1 - std::string{".incoming-"}.size());
    std::string fields[3];
    for (std::string &field : fields) {
        const std::size_t dash = rest.rfind('-');
        if (dash == std::string::npos || dash == 0) {
            return std::nullopt;
        }
        field = rest.substr(dash + 1);
        rest.resize(dash);
    }
    return TemporaryName{rest, fields[2], fields[1], fields[0], finalName};
}

// The number of this process's process-id namespace, as /proc shows it.
std::string thisPidNamespace()
{
    char link[64] = {};
    if (::readlink("/proc/self/ns/pid", link, sizeof link - 1) <= 0) {
        return {};
    }
    const std::string text = link;
    const std::size_t open = text.find('[');
    return open == std::string::npos ? std::string{} : text.substr(open + 1, text.size() - open - 2);
}

std::string thisHostName()
{
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) < 0) {
        return {};
    }
    return host;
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

    // An upload of pic.jpg cut off after its first bytes, which sit in a named
    // temporary file: the fallback is in use.
    void startPartialUpload(ts::Connection &connection, std::uint32_t seed)
    {
        constexpr std::int32_t kAnnounced = 100000;
        ASSERT_EQ(sendMetadata(connection, nameMessage("pic.jpg"), kAnnounced, calcChecksum(kAnnounced))
                      .verdict,
                  "ACK");
        connection.send(ts::randomBytes(1000, seed));
        ASSERT_TRUE(waitForTemporaryFile(dir_.path())) << "no named temporary file was used";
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
    ts::Connection connection = openSession();
    ASSERT_NO_FATAL_FAILURE(startPartialUpload(connection, 3));

    // The reset makes the server's verdict a send on a reset connection,
    // which ends the serving process at once.
    connection.abort();
    ASSERT_TRUE(servingProcessesEnded());
    EXPECT_EQ(ts::listDir(dir_.path()), Names{"pic.jpg"});
    EXPECT_EQ(ts::readFile(dir_.file("pic.jpg")), old_);
}

// A write that fails (here at the file-size limit) frees the temporary file's
// name and its space at once: the sender may go on for a long while before
// the verdict, and other uploads need the space meanwhile.
TEST(NamedTemporaryFileOfAFailedWrite, IsRemovedAtOnceWhileTheDataStillComes)
{
    constexpr std::uint64_t kLimit = 64 * 1024;
    constexpr std::int32_t kSize = 1 << 20;
    ts::TempDir dir;
    const ts::ScopedPreload noUnnamedFiles{UPLOAD_NO_UNNAMED_FILES_LIB};
    ts::ProcessOptions options;
    options.workingDirectory = dir.path();
    options.stdinFromPipe = false;
    options.setup.fileSizeLimit = kLimit;
    ts::Process server({ts::serverBinary()}, options);
    ASSERT_TRUE(server.out.waitFor(serverStartText())) << server.err.text();

    ts::Connection connection = openSession();
    ASSERT_EQ(sendMetadata(connection, nameMessage("pic.jpg"), kSize, calcChecksum(kSize)).verdict, "ACK");
    const std::string image = ts::randomBytes(kSize, 6);
    std::size_t sent = 2 * kLimit;
    connection.send(std::string_view(image).substr(0, sent));
    ASSERT_TRUE(server.err.waitFor("upload refused: write image file: File too large\n"))
        << server.err.text();
    // A byte now and then keeps the upload going while the directory is
    // watched: without its verdict, nothing but the failure can have
    // removed the file.
    const auto deadline = ts::Clock::now() + 10s;
    while (holdsTemporaryFile(dir.path()) && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        connection.send(std::string_view(image).substr(sent, 1));
        ++sent;
    }
    EXPECT_EQ(ts::listDir(dir.path()), Names{}) << "the temporary file outlived its failed write";
    EXPECT_EQ(connection.receiveSome(0ms), "") << "the verdict came before all the data";

    connection.send(std::string_view(image).substr(sent));
    EXPECT_EQ(connection.receiveExactly(3, 30s), "RST");
    EXPECT_EQ(ts::listDir(dir.path()), Names{});
}

// Several hosts may share the directory, and a server killed on one of them
// leaves its temporary file behind: the name must say whose it is, so that an
// operator can tell it from a file still being written, and the next uploads
// must not trip over it.
TEST_F(NamedTemporaryFallback, KilledServingProcessLeavesAFileNamingItsHostNamespaceProcessAndFinalName)
{
    ts::Connection connection = openSession();
    ASSERT_NO_FATAL_FAILURE(startPartialUpload(connection, 4));

    const std::vector<std::string> left = temporaryFiles(dir_.path());
    ASSERT_EQ(left.size(), 1U);
    const std::optional<TemporaryName> parts = parseTemporaryName(left[0], "pic.jpg");
    ASSERT_TRUE(parts.has_value()) << left[0];
    EXPECT_EQ(parts->host, thisHostName()) << left[0];
    EXPECT_EQ(parts->pidNamespace, thisPidNamespace()) << left[0];
    EXPECT_EQ(parts->tag.size(), 16U) << left[0];
    EXPECT_EQ(parts->tag.find_first_not_of("0123456789abcdef"), std::string::npos) << left[0];
    const std::vector<pid_t> serving = ts::childrenOf(server_->process().pid());
    ASSERT_EQ(serving.size(), 1U);
    EXPECT_EQ(parts->pid, std::to_string(serving[0])) << left[0];

    ASSERT_EQ(::kill(serving[0], SIGKILL), 0);
    ASSERT_TRUE(servingProcessesEnded());
    // What an operator checks: the named process is gone on the named host.
    EXPECT_EQ(::kill(serving[0], 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(temporaryFiles(dir_.path()), left) << "the killed process's file should stay";

    // The stale file is neither taken over nor removed by later uploads.
    const std::string image = ts::randomBytes(50000, 5);
    ts::Connection next = openSession();
    EXPECT_EQ(upload(next, "pic.jpg", image), "ACKACK");
    EXPECT_TRUE(ts::readFile(dir_.file("pic.jpg")) == image) << "stored bytes differ";
    Names expected{"pic.jpg", left[0]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ts::listDir(dir_.path()), expected);
}

} // namespace
