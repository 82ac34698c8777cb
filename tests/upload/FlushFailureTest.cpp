// A store whose flush fails is a failed store: the client gets "RST", the
// name holds what it held before (the older file, or nothing), no temporary
// file stays, and the reason is on standard error. The failing disk is a
// preloaded stand-in (FailingFlush.cpp), with unnamed files and with the
// named temporary file that stands in for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Protocol.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;
using Names = std::vector<std::string>;

struct FlushCase {
    const char *label;
    const char *failing; // what FailingFlush.cpp makes fail: "file" or "directory"
    bool replacing;      // an older file holds the name
    bool namedTemporary; // unnamed files made to fail, so the fallback is used
    const char *reason;
};

void PrintTo(const FlushCase &c, std::ostream *os) { *os << c.label; }

class FlushFailure : public ::testing::TestWithParam<FlushCase> {
protected:
    void SetUp() override
    {
        if (GetParam().replacing) {
            ts::writeFile(dir_.file("pic.jpg"), old_);
        }
        before_ = ts::listDir(dir_.path());
        std::string libraries = UPLOAD_FAILING_FLUSH_LIB;
        if (GetParam().namedTemporary) {
            libraries += std::string(":") + UPLOAD_NO_UNNAMED_FILES_LIB;
        }
        preload_.emplace(libraries);
        server_.emplace(dir_.path());
    }

    ts::TempDir dir_;
    const std::string old_ = ts::randomBytes(50000, 1);
    Names before_;
    const ts::ScopedEnv failing_{"FAILING_FLUSH_OF", GetParam().failing};
    std::optional<ts::ScopedPreload> preload_;
    std::optional<ts::ServerProcess> server_;
};

TEST_P(FlushFailure, AnswersRstAndLeavesTheNameAsItWas)
{
    ts::Connection connection = openSession();
    EXPECT_EQ(upload(connection, "pic.jpg", ts::randomBytes(300000, 2)), "ACKRST");
    EXPECT_TRUE(server_->err().waitFor(GetParam().reason)) << server_->err().text();
    EXPECT_EQ(ts::listDir(dir_.path()), before_) << "the name holds what it held, and no temporary file stays";
    if (GetParam().replacing) {
        EXPECT_TRUE(ts::readFile(dir_.file("pic.jpg")) == old_) << "the older file is not intact";
    }
    // The connection goes on, as after any "RST".
    connection.send("hello\n");
    EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
}

constexpr const char *kFileReason = "\nupload refused: flush image file: Input/output error\n";
constexpr const char *kDirectoryReason = "\nupload refused: flush working directory: Input/output error\n";

INSTANTIATE_TEST_SUITE_P(
    Flush, FlushFailure,
    ::testing::Values(FlushCase{"FileFlushOverAnOlderFile", "file", true, false, kFileReason},
                      FlushCase{"FileFlushToAFreshName", "file", false, false, kFileReason},
                      FlushCase{"DirectoryFlushOverAnOlderFile", "directory", true, false, kDirectoryReason},
                      FlushCase{"DirectoryFlushToAFreshName", "directory", false, false, kDirectoryReason},
                      FlushCase{"NamedTemporaryFileFlush", "file", true, true, kFileReason},
                      FlushCase{"NamedTemporaryDirectoryFlushOverAnOlderFile", "directory", true, true,
                                kDirectoryReason},
                      FlushCase{"NamedTemporaryDirectoryFlushToAFreshName", "directory", false, true,
                                kDirectoryReason}),
    [](const ::testing::TestParamInfo<FlushCase> &info) { return info.param.label; });

} // namespace
