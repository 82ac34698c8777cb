// Preloaded into the server to stand for a disk that fails to flush: fsync
// and fdatasync of regular files, or of directories, as FAILING_FLUSH_OF
// ("file" or "directory") says, fail with EIO. A file system that fails its
// flushes on demand cannot be had without privileges; this is the one case
// where a stand-in takes its place.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

using FlushFunction = int (*)(int);

bool flushFails(int fd)
{
    const char *which = std::getenv("FAILING_FLUSH_OF");
    struct stat st{};
    if (which == nullptr || ::fstat(fd, &st) < 0) {
        return false;
    }
    return (std::strcmp(which, "file") == 0 && S_ISREG(st.st_mode)) ||
           (std::strcmp(which, "directory") == 0 && S_ISDIR(st.st_mode));
}

int flushUnlessFailing(const char *name, int fd)
{
    if (flushFails(fd)) {
        errno = EIO;
        return -1;
    }
    const auto next = reinterpret_cast<FlushFunction>(::dlsym(RTLD_NEXT, name));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd);
}

} // namespace

extern "C" int fsync(int fd) { return flushUnlessFailing("fsync", fd); }
extern "C" int fdatasync(int fd) { return flushUnlessFailing("fdatasync", fd); }
