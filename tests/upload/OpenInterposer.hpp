// Included by exactly one source of a preloaded library that makes some
// opens fail: it defines open and open64 for the program, and each asks the
// library's own openFailure first: an error number to fail with, or 0 to
// open as the C library does.
#pragma once

#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace {

int openFailure(const char *path, int flags);

int openUnlessRefused(const char *path, int flags, mode_t mode)
{
    if (const int failure = openFailure(path, flags)) {
        errno = failure;
        return -1;
    }
    using OpenFunction = int (*)(const char *, int, ...);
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
    return openUnlessRefused(path, flags, mode);
}

// Large-file builds call open64; it behaves the same.
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));
