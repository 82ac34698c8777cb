// On a store shared by several hosts, a name another host is replacing is
// seen for a moment as gone (ENOENT) or through a stale handle (ESTALE)
// between the server's look at it and its open. Neither is a reason to
// refuse: gone is absent, stale is looked at once more. A preloaded stand-in
// makes the open after the look fail so; a handle that stays stale is a
// refusal with its reason.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;

struct ReplacedCase {
    const char *label;
    const char *failure;  // what the open meets
    const char *failures; // how many times
    bool namedTemporary;  // unnamed files refused, so the fallback is used
    const char *verdicts;
    // A judged file hands its mode on. A name taken for absent gives the
    // mode of a new file, unless the link of the unnamed file finds it
    // taken again and judges what holds it then.
    mode_t mode;
};

void PrintTo(const ReplacedCase &c, std::ostream *os) { *os << c.label; }

class ReplacedMeanwhile : public ::testing::TestWithParam<ReplacedCase> {
protected:
    void SetUp() override
    {
        ts::writeFile(dir_.file("shared.jpg"), old_);
        ASSERT_EQ(::chmod(dir_.file("shared.jpg").c_str(), 0640), 0);
        std::string libraries = UPLOAD_REPLACED_MEANWHILE_LIB;
        if (GetParam().namedTemporary) {
            libraries += std::string(":") + UPLOAD_NO_UNNAMED_FILES_LIB;
        }
        preload_.emplace(libraries);
        server_.emplace(dir_.path());
    }

    ts::TempDir dir_;
    const std::string old_ = ts::randomBytes(5000, 21);
    const ScopedUmask umask_{022};
    const ts::ScopedEnv failure_{"EXISTING_OPEN_FAILS", GetParam().failure};
    const ts::ScopedEnv failures_{"EXISTING_OPEN_FAILURES", GetParam().failures};
    std::optional<ts::ScopedPreload> preload_;
    std::optional<ts::ServerProcess> server_;
};

TEST_P(ReplacedMeanwhile, IsNoRefusal)
{
    const ReplacedCase &c = GetParam();
    const std::string image = ts::randomBytes(200000, 22);
    ts::Connection connection = openSession();
    EXPECT_EQ(upload(connection, "shared.jpg", image), c.verdicts) << server_->err().text();
    EXPECT_EQ(ts::listDir(dir_.path()), std::vector<std::string>{"shared.jpg"}) << "a temporary name stays";
    if (std::string(c.verdicts) == "ACKACK") {
        EXPECT_TRUE(ts::readFile(dir_.file("shared.jpg")) == image);
        struct stat st{};
        ASSERT_EQ(::stat(dir_.file("shared.jpg").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(server_->err().text().find("upload refused"), std::string::npos) << server_->err().text();
    } else {
        EXPECT_TRUE(ts::readFile(dir_.file("shared.jpg")) == old_) << "the older file changed";
        EXPECT_TRUE(server_->err().waitFor(
            "upload refused: existing file cannot be opened for writing: Stale file handle\n"))
            << server_->err().text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Store, ReplacedMeanwhile,
    ::testing::Values(ReplacedCase{"GoneAfterTheLook", "ENOENT", "1", false, "ACKACK", 0640},
                      ReplacedCase{"GoneAfterTheLookNamedTemporary", "ENOENT", "1", true, "ACKACK", 0644},
                      ReplacedCase{"StaleOnce", "ESTALE", "1", false, "ACKACK", 0640},
                      ReplacedCase{"StaleOnceNamedTemporary", "ESTALE", "1", true, "ACKACK", 0640},
                      ReplacedCase{"StaleForGood", "ESTALE", "100", false, "RST", 0}),
    [](const ::testing::TestParamInfo<ReplacedCase> &info) { return info.param.label; });

} // namespace
