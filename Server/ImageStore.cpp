#include "ImageStore.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ServerLogic.hpp"

namespace server {
namespace {

// Uploaded files get the permissions a plain create would give them.
constexpr mode_t kCreateMode = 0666;
// What a replaced file hands on to its successor: read, write and execute for
// owner, group and others.
constexpr mode_t kPermissionBits = 0777;
// Bytes moved through the pipe per splice: a larger pipe means fewer calls.
constexpr int kPipeCapacity = 1024 * 1024;
// Reads of data that cannot go through the pipe.
constexpr std::size_t kScratchSize = std::size_t{64} * 1024;
// Attempts at a free temporary name before giving up; with a random tag in
// every name a clash is already a one in 2^64 event.
constexpr int kNameAttempts = 100;
// Longest host name kept in a temporary name: Linux's own limit
// (HOST_NAME_MAX), so a name is never cut on Linux hosts.
constexpr std::size_t kHostNameLength = 64;
// Stands in for a host name that cannot be read or has no usable character.
constexpr std::string_view kUnknownHost = "unknown-host";

// The host name as it may appear in a file name: characters other than
// letters, digits, '.', '-' and '_' become '_'.
std::string hostNameForFileName()
{
    char host[kHostNameLength + 1] = {};
    if (::gethostname(host, sizeof host - 1) < 0) {
        return std::string{kUnknownHost};
    }
    std::string name;
    for (std::size_t i = 0; i < kHostNameLength && host[i] != '\0'; ++i) {
        const char c = host[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    return name.empty() ? std::string{kUnknownHost} : name;
}

// 64 random bits as 16 hex digits. Without the kernel's random source the
// clock stands in: the exclusive create still settles any clash.
std::string randomTag(int attempt)
{
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        struct timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        value = (static_cast<std::uint64_t>(now.tv_sec) << 30U) ^
                static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(attempt) << 48U);
    }
    char hex[17];
    (void)std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
    return hex;
}

// ".incoming-<host>-<pid>-<random>": several hosts may write into one
// shared directory, and process ids repeat across hosts and containers, so
// the host name and the random tag keep names apart. The name also tells an
// operator which host and process a file left by a killed server belongs to:
// the last two fields are the process id and the tag, whatever dashes the
// host name holds.
std::string temporaryName(int attempt)
{
    return std::string{kTemporaryPrefix} + hostNameForFileName() + "-" +
           std::to_string(::getpid()) + "-" + randomTag(attempt);
}

// A failed store is a refusal the operator must be able to tell from the raw
// name field it follows on a shared terminal: a line of its own, and why.
void reportStoreFailure(const char *context)
{
    const int storeError = errno;
    (void)std::fprintf(stderr, "\nupload refused: %s: %s\n", context, std::strerror(storeError));
    errno = storeError;
}

// After a failed splice: the descriptors cannot be spliced at all (so plain
// reads and writes must do), as opposed to a real read or write error.
bool spliceUnsupported() { return errno == EINVAL || errno == ENOSYS; }

// Gives an unnamed file a name. Through /proc any user may; without /proc
// only a privileged process can link the descriptor itself.
int linkDescriptor(int fd, const std::string &path)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return -1;
    }
    return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
}

// Links an unnamed file into the working directory under a fresh temporary
// name, so that rename can then put it in place atomically.
bool linkUnderTemporaryName(int fd, std::string &path)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        path = temporaryName(attempt);
        if (linkDescriptor(fd, path) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    path.clear();
    return false;
}

} // namespace

IncomingImage::IncomingImage() : file_{::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kCreateMode)}
{
    const int openError = errno;
    openPipe();
    if (file_.valid()) {
        return;
    }
    if (openError != EOPNOTSUPP && openError != EISDIR && openError != EINVAL) {
        errno = openError;
        reportStoreFailure("create image file");
        return;
    }
    // This file system has no unnamed files (NFS, for one): fall back to a
    // named one, created exclusively so that no other process's file is
    // ever taken over. The create applies the umask as for any new file.
    for (int attempt = 0; attempt < kNameAttempts && !file_.valid(); ++attempt) {
        temporaryPath_ = temporaryName(attempt);
        file_ = wire::Fd{::open(temporaryPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                kCreateMode)};
        if (!file_.valid() && errno != EEXIST) {
            break;
        }
    }
    if (!file_.valid()) {
        temporaryPath_.clear();
        reportStoreFailure("create image file");
    }
}

IncomingImage::~IncomingImage() { drop(); }

void IncomingImage::drop()
{
    file_.reset();
    if (!temporaryPath_.empty()) {
        (void)::unlink(temporaryPath_.c_str());
        temporaryPath_.clear();
    }
}

void IncomingImage::openPipe()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        return;
    }
    pipeOut_ = wire::Fd{ends[0]};
    pipeIn_ = wire::Fd{ends[1]};
    // A pipe that stays at its default size only costs more calls.
    const int enlarged = ::fcntl(pipeIn_.get(), F_SETPIPE_SZ, kPipeCapacity);
    const int capacity = enlarged > 0 ? enlarged : ::fcntl(pipeIn_.get(), F_GETPIPE_SZ);
    if (capacity <= 0) {
        pipeOut_.reset();
        pipeIn_.reset();
        return;
    }
    pipeCapacity_ = static_cast<std::size_t>(capacity);
}

char *IncomingImage::scratch()
{
    if (!scratch_) {
        scratch_.reset(new char[kScratchSize]);
    }
    return scratch_.get();
}

void IncomingImage::appendScratch(std::size_t length)
{
    if (file_.valid() && wire::writeAll(file_.get(), scratch(), length) < 0) {
        reportStoreFailure("write image file");
        drop();
    }
}

ssize_t IncomingImage::readAndAppend(int sock, std::size_t maxLength)
{
    const ssize_t n =
        wire::readOnce(sock, scratch(), maxLength < kScratchSize ? maxLength : kScratchSize);
    if (n > 0) {
        appendScratch(static_cast<std::size_t>(n));
    }
    return n;
}

void IncomingImage::moveToFile(std::size_t length)
{
    while (length > 0 && file_.valid() && spliceToFile_) {
        const ssize_t n =
            ::splice(pipeOut_.get(), nullptr, file_.get(), nullptr, length, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && spliceUnsupported()) {
            spliceToFile_ = false; // this file system takes data only by write
            break;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            reportStoreFailure("write image file");
            drop();
            break;
        }
        length -= static_cast<std::size_t>(n);
    }
    // What did not go by splice is copied, or only taken out of the pipe once
    // the file is dropped.
    while (length > 0) {
        const ssize_t n =
            wire::readOnce(pipeOut_.get(), scratch(), length < kScratchSize ? length : kScratchSize);
        if (n <= 0) {
            // Bytes stuck in the pipe would make the file short.
            if (n == 0) {
                errno = EIO;
            }
            if (file_.valid()) {
                reportStoreFailure("write image file");
                drop();
            }
            break;
        }
        appendScratch(static_cast<std::size_t>(n));
        length -= static_cast<std::size_t>(n);
    }
}

ssize_t IncomingImage::takeFrom(int sock, std::size_t maxLength)
{
    if (!pipeIn_.valid()) {
        return readAndAppend(sock, maxLength);
    }
    const std::size_t wanted = maxLength < pipeCapacity_ ? maxLength : pipeCapacity_;
    ssize_t n = 0;
    do {
        n = ::splice(sock, nullptr, pipeIn_.get(), nullptr, wanted, SPLICE_F_MOVE);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && spliceUnsupported()) {
        // A socket that cannot be spliced is read instead.
        pipeIn_.reset();
        pipeOut_.reset();
        return readAndAppend(sock, maxLength);
    }
    if (n > 0) {
        moveToFile(static_cast<std::size_t>(n));
    }
    return n;
}

// An existing regular file is replaced by one with its permission bits, so
// a private file stays private. One the server may not write to is not
// replaced at all. Anything else at that name (a symbolic link, say) is
// replaced, never followed.
bool IncomingImage::takeOverPermissions(const char *name)
{
    struct stat existing{};
    if (::lstat(name, &existing) < 0) {
        if (errno == ENOENT) {
            return true;
        }
        reportStoreFailure("inspect existing file");
        return false;
    }
    if (!S_ISREG(existing.st_mode)) {
        return true;
    }
    // Opening without truncating changes nothing in the old file.
    const wire::Fd probe{::open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!probe.valid()) {
        reportStoreFailure("existing file cannot be opened for writing");
        return false;
    }
    // Set-user-ID and similar bits never pass to data that came off the net.
    if (::fchmod(file_.get(), existing.st_mode & kPermissionBits) < 0) {
        reportStoreFailure("set image file mode");
        return false;
    }
    return true;
}

bool IncomingImage::commit(const char *name)
{
    if (!file_.valid()) {
        return false;
    }
    if (!takeOverPermissions(name)) {
        drop();
        return false;
    }
    if (temporaryPath_.empty() && !linkUnderTemporaryName(file_.get(), temporaryPath_)) {
        reportStoreFailure("link image file");
        drop();
        return false;
    }
    if (::close(file_.release()) < 0) {
        reportStoreFailure("close image file");
        drop();
        return false;
    }
    if (::rename(temporaryPath_.c_str(), name) < 0) {
        reportStoreFailure("rename image file");
        drop();
        return false;
    }
    temporaryPath_.clear();
    return true;
}

} // namespace server
