#include "store/SweepLock.hpp"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {
namespace {

// Never waits: a held lock answers EAGAIN (or EACCES) at once.
bool takeLock(int fd)
{
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

bool heldByAnother(int error) { return error == EAGAIN || error == EACCES; }

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool unchangedForLong(const struct stat &st)
{
    struct timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) < 0) {
        return false;
    }
    // A time in the future (another clock ahead) is not old.
    return now.tv_sec - st.st_mtim.tv_sec >= std::chrono::seconds{kUnheldLeftoverAge}.count();
}

} // namespace

bool lockFreshFile(int fd, const char *path, wire::Fd &keeper)
{
    keeper.reset();
    if (!takeLock(fd)) {
        // Without locks (ENOLCK, EINVAL, EOPNOTSUPP, or whatever else a file
        // system answers) the file goes on unheld, as no sweep can take it.
        return !heldByAnother(errno);
    }
    if (path != nullptr) {
        // A sweep that held it until now has removed it, or left it.
        struct stat mine{};
        struct stat named{};
        if (::fstat(fd, &mine) == 0 && (::lstat(path, &named) < 0 ? errno == ENOENT : !sameFile(mine, named))) {
            return false;
        }
    }
    // Without a second descriptor the lock lasts until the file's close.
    keeper = wire::Fd{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    return true;
}

bool lockAgainstSweeps(int fd) { return takeLock(fd); }

Removal removeIfUnheld(const char *name)
{
    // What is young, or no regular file, is not even opened.
    struct stat seen{};
    if (::lstat(name, &seen) < 0 || !S_ISREG(seen.st_mode) || !unchangedForLong(seen)) {
        return Removal::left;
    }
    // Opening without truncating changes nothing in the file.
    wire::Fd file{::open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat opened{};
    if (!file.valid() || ::fstat(file.get(), &opened) < 0 || !sameFile(seen, opened) || !unchangedForLong(opened) ||
        !takeLock(file.get())) {
        return Removal::left;
    }
    // Still the file under the name; its maker, if it lost the race to its
    // own lock, removes it itself.
    struct stat named{};
    if (::lstat(name, &named) < 0 || !sameFile(named, opened)) {
        return Removal::left;
    }
    const bool unlinked = ::unlink(name) == 0;
    const int error = errno;
    // The lock goes only now.
    file.reset();
    errno = error;
    if (!unlinked) {
        return error == ENOENT ? Removal::left : Removal::failed;
    }
    return Removal::removed;
}

} // namespace server
