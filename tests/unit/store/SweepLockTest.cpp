// The lock that keeps the sweeps off a file, judged in one process: open
// file description locks of two opens of one file conflict even there, as
// those of two processes do.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Wire.hpp"
#include "store/SweepLock.hpp"

namespace {

class Directory {
public:
    Directory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sweep-lock-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~Directory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;
    [[nodiscard]] std::string file(const std::string &name) const { return path_ + "/" + name; }
    [[nodiscard]] bool valid() const { return !path_.empty(); }

private:
    std::string path_;
};

bool exists(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

wire::Fd create(const std::string &path)
{
    return wire::Fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
}

// Sets the file's times back by `seconds`, as time would.
void age(const std::string &path, long seconds)
{
    const struct timespec back{::time(nullptr) - seconds, 0};
    const struct timespec times[2] = {back, back};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Another open of the file, holding the write lock as a running upload's
// process does.
wire::Fd holdElsewhere(const std::string &path)
{
    wire::Fd fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &whole), 0) << path;
    return fd;
}

constexpr long kOld = std::chrono::seconds{server::kUnheldLeftoverAge}.count() + 5;

TEST(SweepLock, RemovesOnlyARegularFileThatNobodyHoldsAndThatIsOldEnough)
{
    Directory dir;
    ASSERT_TRUE(dir.valid());
    enum Kind { Plain, HeldElsewhere, Young, JustYoung, SubDirectory, SymbolicLink };
    const struct {
        const char *what;
        Kind kind;
        bool removed;
    } cases[] = {
        {"old and held by nobody", Plain, true},
        {"old and held by another open", HeldElsewhere, false},
        {"changed a minute ago", Young, false},
        {"changed just under the age", JustYoung, false},
        {"a directory", SubDirectory, false},
        {"a symbolic link to an old file", SymbolicLink, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(std::string{".incoming-"} + std::to_string(c.kind));
        const std::string target = dir.file("target-" + std::to_string(c.kind));
        wire::Fd held;
        if (c.kind == SubDirectory) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        } else if (c.kind == SymbolicLink) {
            ASSERT_TRUE(create(target).valid());
            age(target, kOld);
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        } else {
            ASSERT_TRUE(create(path).valid());
        }
        if (c.kind == HeldElsewhere) {
            held = holdElsewhere(path);
        }
        age(path, c.kind == Young ? 60 : c.kind == JustYoung ? kOld - 10 : kOld);
        EXPECT_EQ(server::removeIfUnheld(path.c_str()), c.removed ? server::Removal::removed : server::Removal::left);
        EXPECT_EQ(exists(path), !c.removed);
        if (c.kind == SymbolicLink) {
            EXPECT_TRUE(exists(target)) << "the link was followed";
        }
    }
}

// The maker closes its file before the rename (so that the close can report
// a failed write) and renames it: the lock stays with the file through both,
// for as long as the keeper lives, and goes with it.
TEST(SweepLock, AFreshFilesLockOutlivesItsCloseAndFollowsItsRename)
{
    Directory dir;
    ASSERT_TRUE(dir.valid());
    const std::string made = dir.file(".incoming-made");
    const std::string renamed = dir.file(".incoming-renamed");
    wire::Fd file = create(made);
    ASSERT_TRUE(file.valid());
    wire::Fd keeper;
    ASSERT_TRUE(server::lockFreshFile(file.get(), made.c_str(), keeper));
    ASSERT_TRUE(keeper.valid());
    file.reset();
    ASSERT_EQ(::rename(made.c_str(), renamed.c_str()), 0);
    age(renamed, kOld);
    EXPECT_EQ(server::removeIfUnheld(renamed.c_str()), server::Removal::left);
    EXPECT_TRUE(exists(renamed));
    keeper.reset();
    EXPECT_EQ(server::removeIfUnheld(renamed.c_str()), server::Removal::removed);
    EXPECT_FALSE(exists(renamed));
}

// A sweep that came between a file's create and its lock has the file: its
// maker learns it, and makes another.
TEST(SweepLock, AFreshFileThatASweepHadIsNotTakenForItsMakers)
{
    Directory dir;
    ASSERT_TRUE(dir.valid());
    enum Meanwhile { HeldBySweep, RemovedBySweep, RemovedAndMadeAnew, Nothing };
    const struct {
        const char *what;
        Meanwhile meanwhile;
        bool ours;
    } cases[] = {
        {"a sweep holds it", HeldBySweep, false},
        {"a sweep removed it", RemovedBySweep, false},
        {"another file has the name now", RemovedAndMadeAnew, false},
        {"nobody came", Nothing, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(".probe-" + std::to_string(c.meanwhile));
        wire::Fd file = create(path);
        ASSERT_TRUE(file.valid());
        wire::Fd sweep;
        wire::Fd other;
        if (c.meanwhile == HeldBySweep) {
            sweep = holdElsewhere(path);
        } else if (c.meanwhile != Nothing) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            if (c.meanwhile == RemovedAndMadeAnew) {
                other = create(path);
            }
        }
        wire::Fd keeper;
        EXPECT_EQ(server::lockFreshFile(file.get(), path.c_str(), keeper), c.ours);
        (void)::unlink(path.c_str());
    }
}

// The older file that an exchange of names puts under a temporary name is
// locked by the process that is about to remove it, where nobody else holds
// it.
TEST(SweepLock, AFileLockedAgainstSweepsIsLeftByThem)
{
    Directory dir;
    ASSERT_TRUE(dir.valid());
    const std::string path = dir.file(".incoming-older");
    const wire::Fd file = create(path);
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(server::lockAgainstSweeps(file.get()));
    {
        const wire::Fd another{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
        EXPECT_FALSE(server::lockAgainstSweeps(another.get())) << "two opens held one file at once";
    }
    age(path, kOld);
    EXPECT_EQ(server::removeIfUnheld(path.c_str()), server::Removal::left);
    EXPECT_TRUE(exists(path));
}

} // namespace
