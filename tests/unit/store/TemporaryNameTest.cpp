#include <optional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/TemporaryName.hpp"

namespace {

TEST(LeftoverOfHost, OnlyThisHostsNamesAsTheServerMakesThemOrMadeThemBefore)
{
    const struct {
        const char *name;
        const char *host;
        pid_t pid; // 0: none
        const char *pidNamespace;
    } cases[] = {
        {".incoming-box-4026531836-123-0123456789abcdef", "box", 123, "4026531836"},
        {".incoming-my-host.lan-77-7-ffffffffffffffff", "my-host.lan", 7, "77"},
        {".incoming-box-1-999999999-0123456789abcdef", "box", 999999999, "1"},
        {".probe-box-4026531836-123", "box", 123, "4026531836"},
        // With the final name, which may hold anything an upload's name may.
        {".incoming-box-1-123-0123456789abcdef.photo.jpg", "box", 123, "1"},
        {".incoming-box-1-123-0123456789abcdef.a-1-2-0123456789abcdef.jpg", "box", 123, "1"},
        // A namespace that could not be told.
        {".incoming-box-0-123-0123456789abcdef", "box", 123, "0"},
        // As the server named them before the namespace was in the name.
        {".incoming-box-123-0123456789abcdef", "box", 123, ""},
        {".incoming-box-123-0123456789abcdef.photo.jpg", "box", 123, ""},
        {".probe-box-123", "box", 123, ""},
        // The earlier naming of a host whose name ends in "-<digits>".
        {".incoming-my-host.lan-77-7-ffffffffffffffff", "my-host.lan-77", 7, ""},
        // Another host, one whose name begins or ends like this one's.
        {".incoming-other-1-123-0123456789abcdef", "box", 0, ""},
        {".incoming-box2-1-123-0123456789abcdef", "box", 0, ""},
        {".incoming-xbox-1-123-0123456789abcdef", "box", 0, ""},
        {".probe-box2-123", "box", 0, ""},
        // Not as the server makes them.
        {".incoming-a-1-1-5-0123456789abcdef", "a", 0, ""},
        {".incoming-box-1-123-0123456789abcde", "box", 0, ""},
        {".incoming-box-1-123-0123456789abcdef0", "box", 0, ""},
        {".incoming-box-1-123-0123456789abcdef.", "box", 0, ""},
        {".incoming-box-1-123-0123456789abcdefxphoto.jpg", "box", 0, ""},
        {".incoming-box-1-123-0123456789ABCDEF", "box", 0, ""},
        {".incoming-box-1-0123-0123456789abcdef", "box", 0, ""},
        {".incoming-box-1--0123456789abcdef", "box", 0, ""},
        {".incoming-box--123-0123456789abcdef", "box", 0, ""},
        {".incoming-box-1x-123-0123456789abcdef", "box", 0, ""},
        {".incoming-box-1-12a-0123456789abcdef", "box", 0, ""},
        {".incoming-box-1-1234567890-0123456789abcdef", "box", 0, ""},
        {".incoming-box-0123-0123456789abcdef", "box", 0, ""},
        {".incoming-box-1-123", "box", 0, ""},
        {".incoming-box-123", "box", 0, ""},
        {".incoming-box-1", "box", 0, ""},
        {".incoming-box-", "box", 0, ""},
        {".probe-box-1-123-0123456789abcdef", "box", 0, ""},
        {".probe-box-123-0123456789abcdef", "box", 0, ""},
        {".probe-box-1-12x", "box", 0, ""},
        {".probe-box-1-", "box", 0, ""},
        {".probe-box-", "box", 0, ""},
        {"incoming-box-1-123-0123456789abcdef", "box", 0, ""},
        {"probe-box-1-123", "box", 0, ""},
        {"box.jpg", "box", 0, ""},
        {".incoming--123-0123456789abcdef", "", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + c.host);
        const std::optional<server::Leftover> leftover = server::leftoverOfHost(c.name, c.host);
        EXPECT_EQ(leftover ? leftover->pid : 0, c.pid);
        EXPECT_EQ(leftover ? std::string{leftover->pidNamespace} : "", c.pidNamespace);
    }
}

// What this process names is what its own sweep takes for its own.
TEST(LeftoverOfHost, TakesThisProcesssOwnNames)
{
    const std::optional<std::string> pidNamespace = server::pidNamespaceForFileName();
    ASSERT_TRUE(pidNamespace.has_value()) << "no /proc/self/ns/pid here";
    EXPECT_EQ(server::ownerForFileName(), server::hostNameForFileName() + "-" + *pidNamespace);
    const std::string host = server::hostNameForFileName();
    for (const std::string &name :
         {server::temporaryName(0, "photo.jpg"), server::temporaryName(0, ""), server::probeName()}) {
        SCOPED_TRACE(name);
        const std::optional<server::Leftover> leftover = server::leftoverOfHost(name, host);
        ASSERT_TRUE(leftover.has_value());
        EXPECT_EQ(leftover->pid, ::getpid());
        EXPECT_EQ(leftover->pidNamespace, *pidNamespace);
    }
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
