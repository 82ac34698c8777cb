// Preloaded into the server to stand for a file system without locks (NFS
// version 3 without its lock daemon, for one): every request for a record
// lock fails with ENOLCK; the other requests reach the C library.
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

using FcntlFunction = int (*)(int, int, ...);

bool locking(int command)
{
    return command == F_SETLK || command == F_SETLKW || command == F_GETLK || command == F_OFD_SETLK ||
           command == F_OFD_SETLKW || command == F_OFD_GETLK;
}

int passOn(int fd, int command, void *argument)
{
    if (locking(command)) {
        errno = ENOLCK;
        return -1;
    }
    const auto next = reinterpret_cast<FcntlFunction>(::dlsym(RTLD_NEXT, "fcntl"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, command, argument);
}

} // namespace

// Every command's argument, an int or a pointer, takes one register or
// slot, as the C library's own fcntl reads it.
extern "C" int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return passOn(fd, command, argument);
}

// Large-file builds call fcntl64; it behaves the same.
extern "C" int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));
