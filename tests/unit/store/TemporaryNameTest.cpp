#include <optional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/TemporaryName.hpp"

namespace {

TEST(LeftoverOwner, OnlyThisHostsAndNamespacesNamesAsTheServerMakesThem)
{
    const struct {
        const char *name;
        const char *owner;
        pid_t pid; // 0: none
    } cases[] = {
        {".incoming-box-4026531836-123-0123456789abcdef", "box-4026531836", 123},
        {".incoming-my-host.lan-77-7-ffffffffffffffff", "my-host.lan-77", 7},
        {".incoming-box-1-999999999-0123456789abcdef", "box-1", 999999999},
        {".probe-box-4026531836-123", "box-4026531836", 123},
        // With the final name, which may hold anything an upload's name may.
        {".incoming-box-1-123-0123456789abcdef.photo.jpg", "box-1", 123},
        {".incoming-box-1-123-0123456789abcdef.a-1-2-0123456789abcdef.jpg", "box-1", 123},
        // Another namespace on the same host: its process ids are not ours.
        {".incoming-box-4026532000-123-0123456789abcdef", "box-4026531836", 0},
        {".probe-box-4026532000-123", "box-4026531836", 0},
        // A namespace that could not be told.
        {".incoming-box-0-123-0123456789abcdef", "box-4026531836", 0},
        // Another host, one whose name begins or ends like this one's.
        {".incoming-other-1-123-0123456789abcdef", "box-1", 0},
        {".incoming-box2-1-123-0123456789abcdef", "box-1", 0},
        {".incoming-a-1-1-5-0123456789abcdef", "a-1", 0},
        // As the server named them before the namespace was in the name.
        {".incoming-box-123-0123456789abcdef", "box-1", 0},
        {".probe-box-123", "box-1", 0},
        // Not as the server makes them.
        {".incoming-box-1-123-0123456789abcde", "box-1", 0},
        {".incoming-box-1-123-0123456789abcdef0", "box-1", 0},
        {".incoming-box-1-123-0123456789abcdef.", "box-1", 0},
        {".incoming-box-1-123-0123456789abcdefxphoto.jpg", "box-1", 0},
        {".incoming-box-1-123-0123456789ABCDEF", "box-1", 0},
        {".incoming-box-1-0123-0123456789abcdef", "box-1", 0},
        {".incoming-box-1--0123456789abcdef", "box-1", 0},
        {".incoming-box-1-12a-0123456789abcdef", "box-1", 0},
        {".incoming-box-1-1234567890-0123456789abcdef", "box-1", 0},
        {".incoming-box-1-123", "box-1", 0},
        {".incoming-box-1", "box-1", 0},
        {".probe-box-1-123-0123456789abcdef", "box-1", 0},
        {".probe-box-1-12x", "box-1", 0},
        {".probe-box-1-", "box-1", 0},
        {"incoming-box-1-123-0123456789abcdef", "box-1", 0},
        {"probe-box-1-123", "box-1", 0},
        {"box.jpg", "box-1", 0},
        {".incoming--123-0123456789abcdef", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + c.owner);
        const std::optional<pid_t> pid = server::leftoverOwner(c.name, c.owner);
        EXPECT_EQ(pid.value_or(0), c.pid);
    }
}

// What this process names is what its own sweep takes for its own.
TEST(LeftoverOwner, TakesThisProcesssOwnNames)
{
    const std::optional<std::string> owner = server::ownerForFileName();
    ASSERT_TRUE(owner.has_value()) << "no /proc/self/ns/pid here";
    EXPECT_EQ(server::leftoverOwner(server::temporaryName(0, "photo.jpg"), *owner).value_or(0), ::getpid());
    EXPECT_EQ(server::leftoverOwner(server::temporaryName(0, ""), *owner).value_or(0), ::getpid());
    EXPECT_EQ(server::leftoverOwner(server::probeName(), *owner).value_or(0), ::getpid());
}

// The final name comes last, so that a distributed file system can hash
// the temporary like it; where the whole would pass a file name's limit it
// is left out, and the name still works.
TEST(TemporaryName, EndsWithTheFinalNameWhereItFits)
{
    const std::string name = server::temporaryName(0, "photo.jpg");
    EXPECT_TRUE(name.starts_with(".incoming-")) << name;
    EXPECT_TRUE(name.ends_with("-" + name.substr(name.size() - 26, 16) + ".photo.jpg")) << name;
    const std::string longest(250, 'x');
    const std::string fits = server::temporaryName(0, longest);
    EXPECT_LE(fits.size(), 255U) << fits;
    EXPECT_FALSE(fits.ends_with(longest)) << fits;
}

} // namespace
