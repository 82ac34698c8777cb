// Preloaded into the server to stand for a name another host replaces on a
// shared store at the moment the server opens it after looking at it: the
// opens of an existing file for writing (without O_CREAT, with O_NOFOLLOW)
// fail with the error EXISTING_OPEN_FAILS names ("ENOENT" or "ESTALE"), as
// many times in each process as EXISTING_OPEN_FAILURES says (1 by default).
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace {

using OpenFunction = int (*)(const char *, int, ...);

int failureFor(int flags)
{
    const char *which = std::getenv("EXISTING_OPEN_FAILS");
    if (which == nullptr || (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ||
        (flags & O_NOFOLLOW) == 0 || (flags & O_ACCMODE) != O_WRONLY) {
        return 0;
    }
    static int failed = 0;
    const char *times = std::getenv("EXISTING_OPEN_FAILURES");
    if (failed >= (times != nullptr ? std::atoi(times) : 1)) {
        return 0;
    }
    ++failed;
    return std::strcmp(which, "ESTALE") == 0 ? ESTALE : ENOENT;
}

int openUnlessReplaced(const char *path, int flags, mode_t mode)
{
    if (const int failure = failureFor(flags)) {
        errno = failure;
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
    return openUnlessReplaced(path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));
