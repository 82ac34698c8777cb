// Preloaded into the server to stand for a store that has gone away for a
// while (a replicated volume that lost its quorum): removing a temporary
// upload file (".incoming-...") fails with ENOTCONN while the file named by
// FAILING_UNLINK_WHILE exists, and works again once the test removes it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using UnlinkFunction = int (*)(const char *);

bool storeAway(const char *path)
{
    const char *flag = std::getenv("FAILING_UNLINK_WHILE");
    const char *slash = std::strrchr(path, '/');
    const char *base = slash == nullptr ? path : slash + 1;
    return flag != nullptr && std::strncmp(base, ".incoming-", 10) == 0 && ::access(flag, F_OK) == 0;
}

} // namespace

extern "C" int unlink(const char *path)
{
    if (storeAway(path)) {
        errno = ENOTCONN;
        return -1;
    }
    const auto next = reinterpret_cast<UnlinkFunction>(::dlsym(RTLD_NEXT, "unlink"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(path);
}
