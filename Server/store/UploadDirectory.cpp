#include "store/UploadDirectory.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace server {
namespace {

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

} // namespace

StartDirectory startDirectory()
{
    StartDirectory start;
    struct stat here{};
    struct statfs fs{};
    if (::stat(".", &here) < 0 || ::statfs(".", &fs) < 0) {
        return start;
    }
    start.fileSystemType = static_cast<std::int64_t>(fs.f_type);
    const char *pwd = std::getenv("PWD");
    struct stat named{};
    if (pwd != nullptr && pwd[0] == '/' && ::stat(pwd, &named) == 0 && sameFile(named, here)) {
        start.path = pwd;
        return start;
    }
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) != nullptr && cwd[0] == '/') {
        start.path = cwd;
    }
    return start;
}

Reopening reopenStartDirectory(const StartDirectory &start, int &error)
{
    error = 0;
    if (start.path.empty()) {
        error = ENOENT;
        return Reopening::Unreachable;
    }
    struct stat there{};
    if (::stat(start.path.c_str(), &there) < 0) {
        error = errno;
        return error == ENOENT ? Reopening::Missing : Reopening::Unreachable;
    }
    if (!S_ISDIR(there.st_mode)) {
        error = ENOTDIR;
        return Reopening::Unreachable;
    }
    struct stat here{};
    if (::stat(".", &here) == 0 && here.st_nlink > 0 && sameFile(here, there)) {
        return Reopening::Unchanged;
    }
    struct statfs fs{};
    if (::statfs(start.path.c_str(), &fs) < 0) {
        error = errno;
        return Reopening::Unreachable;
    }
    if (static_cast<std::int64_t>(fs.f_type) != start.fileSystemType) {
        return Reopening::Foreign;
    }
    if (::chdir(start.path.c_str()) < 0) {
        error = errno;
        return Reopening::Unreachable;
    }
    return Reopening::Reopened;
}

} // namespace server
