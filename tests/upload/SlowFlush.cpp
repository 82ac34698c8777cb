// Preloaded into the server to stand for a disk whose flushes of files are
// slow: each fsync of a regular file first creates SLOW_FLUSH_MARK (so that
// a test knows a commit has begun) and then waits SLOW_FLUSH_MS
// milliseconds before it flushes.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using FlushFunction = int (*)(int);

void slowDown(int fd)
{
    struct stat st{};
    const char *mark = std::getenv("SLOW_FLUSH_MARK");
    const char *ms = std::getenv("SLOW_FLUSH_MS");
    if (mark == nullptr || ms == nullptr || ::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    const int created = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (created >= 0) {
        (void)::close(created);
    }
    const long wait = std::atol(ms);
    struct timespec pause{wait / 1000, (wait % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
}

} // namespace

extern "C" int fsync(int fd)
{
    slowDown(fd);
    const auto next = reinterpret_cast<FlushFunction>(::dlsym(RTLD_NEXT, "fsync"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd);
}
