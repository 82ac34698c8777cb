// Preloaded into the server to hold a commit right after it exchanged the
// new file's name with the older file's (the older file then sits under
// the temporary name): once renameat2 has exchanged two names, it creates
// PAUSED_EXCHANGE_MARK and waits while PAUSED_EXCHANGE_WHILE exists, 60
// seconds at most.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <cstdio>
#include <unistd.h>

namespace {

using RenameFunction = int (*)(int, const char *, int, const char *, unsigned int);

constexpr int kMostPauses = 600;

void holdWhileFlagged()
{
    const char *mark = std::getenv("PAUSED_EXCHANGE_MARK");
    const char *flag = std::getenv("PAUSED_EXCHANGE_WHILE");
    if (mark == nullptr || flag == nullptr) {
        return;
    }
    const int created = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (created >= 0) {
        (void)::close(created);
    }
    for (int i = 0; i < kMostPauses && ::access(flag, F_OK) == 0; ++i) {
        struct timespec tenth{0, 100'000'000};
        while (::nanosleep(&tenth, &tenth) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    const auto next = reinterpret_cast<RenameFunction>(::dlsym(RTLD_NEXT, "renameat2"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = next(fromDir, from, toDir, to, flags);
    if (result == 0 && (flags & RENAME_EXCHANGE) != 0) {
        const int error = errno;
        holdWhileFlagged();
        errno = error;
    }
    return result;
}
