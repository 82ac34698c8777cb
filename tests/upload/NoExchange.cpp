// Preloaded into the server to stand for a file system that cannot exchange
// two names (GlusterFS, NFS): renameat2 with RENAME_EXCHANGE fails with
// EINVAL, as such file systems answer; every other rename goes through.
#include <cerrno>
#include <cstdio>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

using RenameFunction = int (*)(int, const char *, int, const char *, unsigned int);

} // namespace

extern "C" int renameat2(int oldDirectory, const char *oldPath, int newDirectory, const char *newPath,
                         unsigned int flags) noexcept
{
    if ((flags & RENAME_EXCHANGE) != 0) {
        errno = EINVAL;
        return -1;
    }
    const auto next = reinterpret_cast<RenameFunction>(::dlsym(RTLD_NEXT, "renameat2"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(oldDirectory, oldPath, newDirectory, newPath, flags);
}
