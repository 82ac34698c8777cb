// Preloaded into the server to watch, or refuse, the early writing of an
// upload to disk. SYNC_FILE_RANGE_SPY names a file to which every call
// appends "offset length flags"; the call is then passed on, or, with
// SYNC_FILE_RANGE_REFUSE set, fails with ENOSYS as in a sandbox without it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using SyncFunction = int (*)(int, off64_t, off64_t, unsigned int);

void record(const char *path, off64_t offset, off64_t length, unsigned int flags)
{
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%lld %lld %u\n", static_cast<long long>(offset),
                                static_cast<long long>(length), flags);
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    // One short append: whole lines even from several processes.
    (void)!::write(fd, line, static_cast<std::size_t>(n));
    (void)::close(fd);
}

} // namespace

extern "C" int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags)
{
    const char *spy = std::getenv("SYNC_FILE_RANGE_SPY");
    if (spy != nullptr) {
        record(spy, offset, length, flags);
    }
    if (std::getenv("SYNC_FILE_RANGE_REFUSE") != nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const auto next = reinterpret_cast<SyncFunction>(::dlsym(RTLD_NEXT, "sync_file_range"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, offset, length, flags);
}
