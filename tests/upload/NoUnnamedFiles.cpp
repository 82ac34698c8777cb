// Preloaded into the server to stand for a file system without unnamed files
// (O_TMPFILE), so that the named temporary file taking their place is tested.
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace {

using OpenFunction = int (*)(const char *, int, ...);

int openUnlessUnnamed(const char *path, int flags, mode_t mode)
{
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const auto next = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, "open"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(path, flags, mode);
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const auto mode = static_cast<mode_t>(va_arg(args, unsigned int));
    va_end(args);
    return openUnlessUnnamed(path, flags, mode);
}

// Large-file builds call open64; it behaves the same.
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));
