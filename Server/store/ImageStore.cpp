#include "store/ImageStore.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "store/ExistingName.hpp"
#include "store/FreeSpace.hpp"
#include "store/StoreFailure.hpp"
#include "store/SweepLock.hpp"
#include "store/TemporaryName.hpp"

namespace server {
namespace {

// Uploaded files get the permissions a plain create would give them.
constexpr mode_t kCreateMode = 0666;
// What a replaced file hands on to its successor: read, write and execute for
// owner, group and others.
constexpr mode_t kPermissionBits = 0777;
// Attempts at a free temporary name before giving up; with a random tag in
// every name a clash is already a one in 2^64 event.
constexpr int kNameAttempts = 100;
// Removals of a temporary tried again after a failure, with pauses growing
// by 200 ms each: 3 s at most in all.
constexpr int kRemoveAttempts = 5;
constexpr long kRemovePauseNanoseconds = 200'000'000;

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
// name, so that rename can then put it in place atomically. It is locked
// before it has that name, so no sweep ever sees it unheld.
bool linkUnderTemporaryName(int fd, const char *name, std::string &path, wire::Fd &sweepLock)
{
    (void)lockFreshFile(fd, nullptr, sweepLock);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        path = temporaryName(attempt, name);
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

bool workingDirectoryRemoved()
{
    struct stat st{};
    return ::stat(".", &st) == 0 && st.st_nlink == 0;
}

// A name that RENAME_EXCHANGE cannot use: the file system (NFS, for one) or
// the kernel has no exchange, or the other name is gone.
bool exchangeUnavailable() { return errno == EINVAL || errno == ENOSYS || errno == ENOENT; }

} // namespace

StoreTools::StoreTools(StoreAlarm *storeAlarm)
    : directory{::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}, alarm{storeAlarm}
{
}

void IncomingImage::fail(const char *context)
{
    reportStoreFailure(context);
    if (tools_.alarm != nullptr) {
        tools_.alarm->note(errno);
    }
}

IncomingImage::IncomingImage(StoreTools &tools, std::string_view name)
    : tools_{tools}, file_{::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kCreateMode)}
{
    const int openError = errno;
    if (!file_.valid() && openError != EOPNOTSUPP && openError != EISDIR && openError != EINVAL) {
        // In a removed directory the kernel refuses unnamed files with
        // EPERM; a named create says what is wrong.
        errno = workingDirectoryRemoved() ? ENOENT : openError;
        fail("create image file");
        return;
    }
    // This file system has no unnamed files (NFS, for one): fall back to a
    // named one, created exclusively so that no other process's file is
    // ever taken over, and locked at once against every server's sweep. The
    // create applies the umask as for any new file.
    for (int attempt = 0; attempt < kNameAttempts && !file_.valid(); ++attempt) {
        temporaryPath_ = temporaryName(attempt, name);
        file_ = wire::Fd{::open(temporaryPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                kCreateMode)};
        if (!file_.valid()) {
            if (errno != EEXIST) {
                break;
            }
        } else if (!lockFreshFile(file_.get(), temporaryPath_.c_str(), sweepLock_)) {
            // A sweep had it before its lock: another name.
            (void)::unlink(temporaryPath_.c_str());
            file_.reset();
            errno = EEXIST;
        }
    }
    if (!file_.valid()) {
        temporaryPath_.clear();
        fail("create image file");
        return;
    }
    if (!tools_.directory.valid()) {
        tools_.directory = wire::Fd{::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    }
    if (!tools_.directory.valid()) {
        fail("open working directory");
        discard();
    }
}

// A temporary that could not be removed (a store that went away for a
// while) is tried again a few times, after the verdict, before the process
// goes on; what is left then is the sweep's.
IncomingImage::~IncomingImage()
{
    discard();
    if (leftover_.empty()) {
        return;
    }
    int removeError = 0;
    for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
        const struct timespec pause{0, kRemovePauseNanoseconds * attempt};
        (void)::nanosleep(&pause, nullptr);
        if (::unlink(leftover_.c_str()) == 0 || errno == ENOENT) {
            return;
        }
        removeError = errno;
    }
    (void)std::fprintf(stderr, "server: cannot remove %s: %s; the sweep of this host's temporaries removes it once this process has ended\n",
                       leftover_.c_str(), std::strerror(removeError));
}

void IncomingImage::discard()
{
    file_.reset();
    if (!temporaryPath_.empty()) {
        if (::unlink(temporaryPath_.c_str()) < 0 && errno != ENOENT) {
            leftover_ = temporaryPath_;
        }
        temporaryPath_.clear();
    }
    // Only once the name is gone: no sweep may take the file before.
    sweepLock_.reset();
}

bool IncomingImage::canStore(const char *name, std::int32_t imagesize)
{
    if (!file_.valid()) {
        return false;
    }
    if (!inspectExistingName(name, existing_)) {
        discard();
        return false;
    }
    struct statfs fs{};
    if (::fstatfs(file_.get(), &fs) < 0) {
        fail("inspect free space");
        discard();
        return false;
    }
    const std::uint64_t blockSize = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    const std::uint64_t freeBlocks = fs.f_bavail;
    if (!fitsInFreeSpace(imagesize, freeBlocks, blockSize)) {
        // Less than the image's size when it does not fit: no overflow.
        const std::uint64_t freeBytes = freeBlocks * blockSize;
        (void)std::fprintf(stderr, "upload refused: %d bytes do not fit in the %llu bytes free\n",
                           static_cast<int>(imagesize), static_cast<unsigned long long>(freeBytes));
        discard();
        return false;
    }
    writeBehind_.start(writeBehindPays(static_cast<std::int64_t>(fs.f_type)) && imagesize > 0 &&
                       static_cast<std::uint64_t>(imagesize) >= kWriteBehindChunk);
    return true;
}

ssize_t IncomingImage::takeFrom(int sock, std::size_t maxLength)
{
    int writeError = 0;
    const ssize_t n = tools_.intake.take(sock, file_.get(), maxLength, writeError);
    if (writeError != 0) {
        const int readError = errno;
        errno = writeError;
        fail("write image file");
        discard();
        errno = readError;
    } else if (n > 0 && file_.valid()) {
        writeBehind_.wrote(file_.get(), static_cast<std::size_t>(n));
    }
    return n;
}

bool IncomingImage::takeOverPermissions(const ExistingName &existing)
{
    if (!existing.file.valid() || !existing.ownedByServer) {
        return true;
    }
    // Set-user-ID and similar bits never pass to data that came off the net.
    if (::fchmod(file_.get(), existing.mode & kPermissionBits) < 0) {
        fail("set image file mode");
        return false;
    }
    return true;
}

// Over an existing name the two names are exchanged, so that until the
// directory is flushed the older file still has a name to go back to.
bool IncomingImage::putInPlace(const char *name, const ExistingName &existing, bool &exchanged)
{
    exchanged = false;
    if (existing.present) {
        // The older file that the exchange puts under the temporary name is
        // this process's until it removes it: locked, so that no sweep takes
        // it for a leftover. (Where another upload still holds it, having
        // just put it there, that one's lock keeps the sweeps off, and then
        // its age.)
        if (existing.file.valid()) {
            (void)lockAgainstSweeps(existing.file.get());
        }
        if (::renameat2(AT_FDCWD, temporaryPath_.c_str(), AT_FDCWD, name, RENAME_EXCHANGE) == 0) {
            exchanged = true;
            return true;
        }
        if (!exchangeUnavailable()) {
            fail("rename image file");
            return false;
        }
    }
    if (::rename(temporaryPath_.c_str(), name) < 0) {
        fail("rename image file");
        return false;
    }
    temporaryPath_.clear();
    return true;
}

// After the directory could not be flushed: the older file gets its name
// back, or a name that was free is freed again. (Where names cannot be
// exchanged, a replaced file is already gone and the new one stays.)
void IncomingImage::undoPlacement(const char *name, const ExistingName &existing, bool exchanged)
{
    if (exchanged) {
        (void)::renameat2(AT_FDCWD, temporaryPath_.c_str(), AT_FDCWD, name, RENAME_EXCHANGE);
    } else if (!existing.present) {
        (void)::unlink(name);
    }
}

// A name that was free when the upload was accepted gets the file straight
// from its unnamed state: one link, no temporary name. `placed` is false
// when there was nothing to try here (a named temporary, a name not free) or
// someone took the name meanwhile; the rename path then does the rest.
bool IncomingImage::placeUnderFreshName(const char *name, bool &placed)
{
    placed = false;
    if (existing_.present || !temporaryPath_.empty()) {
        return true;
    }
    if (linkDescriptor(file_.get(), name) == 0) {
        placed = true;
        return true;
    }
    if (errno != EEXIST) {
        fail("link image file");
        return false;
    }
    // Another upload took the name since it was looked at: judged again as
    // any existing name, and the mode it may hand on flushed with the data.
    if (!inspectExistingName(name, existing_) || !takeOverPermissions(existing_)) {
        return false;
    }
    if (::fsync(file_.get()) < 0) {
        fail("flush image file");
        return false;
    }
    return true;
}

bool IncomingImage::commit(const char *name)
{
    if (!file_.valid()) {
        return false;
    }
    if (!takeOverPermissions(existing_)) {
        discard();
        return false;
    }
    // Data, size and mode reach the disk before the file has a name: after a
    // power cut the name never holds an empty or partial file.
    if (::fsync(file_.get()) < 0) {
        fail("flush image file");
        discard();
        return false;
    }
    bool placed = false;
    if (!placeUnderFreshName(name, placed)) {
        discard();
        return false;
    }
    if (!placed && temporaryPath_.empty() &&
        !linkUnderTemporaryName(file_.get(), name, temporaryPath_, sweepLock_)) {
        fail("link image file");
        discard();
        return false;
    }
    if (::close(file_.release()) < 0) {
        fail("close image file");
        if (placed) {
            (void)::unlink(name);
        }
        discard();
        return false;
    }
    bool exchanged = false;
    if (!placed && !putInPlace(name, existing_, exchanged)) {
        discard();
        return false;
    }
    // The new name reaches the disk. A directory that cannot be flushed at
    // all (EINVAL) has nothing waiting to be written.
    if (::fsync(tools_.directory.get()) < 0 && errno != EINVAL) {
        fail("flush working directory");
        undoPlacement(name, existing_, exchanged);
        discard();
        return false;
    }
    // The older file, now under the temporary name, goes; being held open, it
    // is freed only when the image goes.
    if (exchanged && ::unlink(temporaryPath_.c_str()) < 0) {
        const int unlinkError = errno;
        (void)std::fprintf(stderr, "\nupload stored, but the replaced file stays as %s: %s\n",
                           temporaryPath_.c_str(), std::strerror(unlinkError));
    }
    temporaryPath_.clear();
    sweepLock_.reset();
    replaced_ = std::move(existing_.file);
    return true;
}

} // namespace server
