#include "store/StoreProbe.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "Wire.hpp"
#include "store/SweepLock.hpp"
#include "store/TemporaryName.hpp"

namespace server {
namespace {

// Creates of the file, where a sweep takes the new file before this
// process locks it (which only a file that looks old at once can meet:
// SweepLock.hpp).
constexpr int kCreateAttempts = 3;

ProbeResult failed(const char *step, int error) { return {std::string{step} + ": " + std::strerror(error), error}; }

} // namespace

ProbeResult probeStore(const char *directory)
{
    char path[PATH_MAX];
    const int length = std::snprintf(path, sizeof path, "%s/%s", directory, probeName().c_str());
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return {"the directory's name is too long", ENAMETOOLONG};
    }
    // One left by an earlier process of the same id (a host that died).
    if (::unlink(path) < 0 && errno != ENOENT) {
        return failed("remove an old probe file", errno);
    }
    // Locked at once against every server's sweep, until it is removed.
    wire::Fd file;
    wire::Fd sweepLock;
    for (int attempt = 0; attempt < kCreateAttempts && !file.valid(); ++attempt) {
        file = wire::Fd{::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)};
        if (!file.valid()) {
            return failed("create a file", errno);
        }
        if (!lockFreshFile(file.get(), path, sweepLock)) {
            (void)::unlink(path);
            file.reset();
        }
    }
    if (!file.valid()) {
        return failed("lock a file", EAGAIN);
    }
    ProbeResult result;
    static constexpr char kBytes[] = "probe\n";
    std::size_t written = 0;
    while (written < sizeof kBytes - 1 && result.failure.empty()) {
        const ssize_t n = ::write(file.get(), kBytes + written, sizeof kBytes - 1 - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            result = failed("write a file", n < 0 ? errno : ENOSPC);
        } else {
            written += static_cast<std::size_t>(n);
        }
    }
    // A replicated store may take every write and fail only the flush.
    if (result.failure.empty() && ::fsync(file.get()) < 0) {
        result = failed("flush a file", errno);
    }
    if (::close(file.release()) < 0 && result.failure.empty()) {
        result = failed("close a file", errno);
    }
    if (::unlink(path) < 0 && result.failure.empty()) {
        result = failed("remove a file", errno);
    }
    return result;
}

} // namespace server
