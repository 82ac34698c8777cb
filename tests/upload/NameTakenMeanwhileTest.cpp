// A name free when an upload is accepted may be taken by another writer
// before the upload's data is all in (another upload, another host, an
// operator). The upload then replaces what stands there as it would have at
// the start: a file is replaced whole, a directory never; no temporary name
// stays either way. The name is taken between the first verdict and the
// data, so the server cannot have seen it when it looked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "Checksum.hpp"
#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;

enum class TakenBy { File, Directory, Nothing };

struct TakenCase {
    const char *label;
    TakenBy takenBy;
    const char *verdict;
};

void PrintTo(const TakenCase &c, std::ostream *os) { *os << c.label; }

class NameTakenMeanwhile : public ::testing::TestWithParam<TakenCase> {
protected:
    ts::TempDir dir_;
    ts::ServerProcess server_{dir_.path()};
};

TEST_P(NameTakenMeanwhile, WhatStandsThereIsJudgedAsAtTheStart)
{
    const TakenCase &c = GetParam();
    const std::string image = ts::randomBytes(300000, 3);
    const std::string other = ts::randomBytes(1000, 4);
    ts::Connection connection = openSession();
    const auto size = static_cast<std::int32_t>(image.size());
    ASSERT_EQ(sendMetadata(connection, nameMessage("taken.jpg"), size, calcChecksum(size)).verdict, "ACK");

    const std::string target = dir_.file("taken.jpg");
    if (c.takenBy == TakenBy::File) {
        ts::writeFile(target, other);
    } else if (c.takenBy == TakenBy::Directory) {
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    }
    EXPECT_EQ(sendData(connection, image), c.verdict) << server_.err().text();

    struct stat st{};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0) << "the name holds nothing";
    if (c.takenBy == TakenBy::Directory) {
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a directory was replaced";
        EXPECT_TRUE(server_.err().waitFor("upload refused: existing name cannot be replaced: Is a directory\n"))
            << server_.err().text();
    } else {
        EXPECT_TRUE(ts::readFile(target) == image) << "the name does not hold the upload";
        EXPECT_EQ(st.st_nlink, 1U);
    }
    EXPECT_EQ(ts::listDir(dir_.path()), std::vector<std::string>{"taken.jpg"}) << "a temporary name stays";

    // The connection goes on, and its next upload to a fresh name is stored.
    EXPECT_EQ(upload(connection, "next.jpg", other), "ACKACK");
    EXPECT_TRUE(ts::readFile(dir_.file("next.jpg")) == other);
}

INSTANTIATE_TEST_SUITE_P(Store, NameTakenMeanwhile,
                         ::testing::Values(TakenCase{"ByAFile", TakenBy::File, "ACK"},
                                           TakenCase{"ByADirectory", TakenBy::Directory, "RST"},
                                           TakenCase{"ByNobody", TakenBy::Nothing, "ACK"}),
                         [](const ::testing::TestParamInfo<TakenCase> &info) { return info.param.label; });

} // namespace
