#include <optional>
#include <string>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "store/TemporaryName.hpp"

namespace {

TEST(TemporaryOwner, OnlyThisHostsNamesAsUploadsMakeThem)
{
    const struct {
        const char *name;
        const char *host;
        pid_t owner; // 0: none
    } cases[] = {
        {".incoming-box-123-0123456789abcdef", "box", 123},
        {".incoming-my-host.lan-7-ffffffffffffffff", "my-host.lan", 7},
        {".incoming-box-999999999-0123456789abcdef", "box", 999999999},
        // Another host, one whose name begins or ends like this one's.
        {".incoming-other-123-0123456789abcdef", "box", 0},
        {".incoming-box2-123-0123456789abcdef", "box", 0},
        {".incoming-box-1-123-0123456789abcdef", "box", 0},
        {".incoming-a-1-5-0123456789abcdef", "a", 0},
        // Not as uploads make them.
        {".incoming-box-123-0123456789abcde", "box", 0},
        {".incoming-box-123-0123456789abcdef0", "box", 0},
        {".incoming-box-123-0123456789ABCDEF", "box", 0},
        {".incoming-box-0123-0123456789abcdef", "box", 0},
        {".incoming-box--0123456789abcdef", "box", 0},
        {".incoming-box-12a-0123456789abcdef", "box", 0},
        {".incoming-box-1234567890-0123456789abcdef", "box", 0},
        {".incoming-box-123", "box", 0},
        {".incoming-box", "box", 0},
        {"incoming-box-123-0123456789abcdef", "box", 0},
        {"box.jpg", "box", 0},
        {".incoming--123-0123456789abcdef", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + c.host);
        const std::optional<pid_t> owner = server::temporaryOwner(c.name, c.host);
        EXPECT_EQ(owner.value_or(0), c.owner);
    }
}

} // namespace
