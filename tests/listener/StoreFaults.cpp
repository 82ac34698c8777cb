// Preloaded into the server to stand for a store that fails in one way,
// chosen by STORE_FAULT, told apart by the file's name (the probe's files
// are ".probe-..."):
//   "probe-close":  closing a probe's file fails with EIO, as a network file
//                   system reports a write it could not make;
//   "probe-hang":   a probe's flush that begins while the file
//                   STORE_FAULT_WHILE exists waits until it is gone (60 s at
//                   most), creating STORE_FAULT_MARK.begun first and
//                   STORE_FAULT_MARK.ended when it goes on;
//   "upload-flush": an upload's flush fails with EIO, as a device that went
//                   away fails it, while the probe's files are written well.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using CloseFunction = int (*)(int);

bool faultIs(const char *which)
{
    const char *fault = std::getenv("STORE_FAULT");
    return fault != nullptr && std::strcmp(fault, which) == 0;
}

bool isProbeFile(int fd)
{
    char link[64];
    char target[4096];
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    const char *base = std::strrchr(target, '/');
    return base != nullptr && std::strncmp(base + 1, ".probe-", 7) == 0;
}

void mark(const char *suffix)
{
    const char *path = std::getenv("STORE_FAULT_MARK");
    if (path == nullptr) {
        return;
    }
    const std::string name = std::string{path} + suffix;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const auto next = reinterpret_cast<CloseFunction>(::dlsym(RTLD_NEXT, "close"));
        (void)(next != nullptr ? next(fd) : -1);
    }
}

void hangWhileFlagged()
{
    const char *flag = std::getenv("STORE_FAULT_WHILE");
    if (flag == nullptr || ::access(flag, F_OK) < 0) {
        return;
    }
    mark(".begun");
    for (int i = 0; i < 6000 && flag != nullptr && ::access(flag, F_OK) == 0; ++i) {
        struct timespec pause{0, 10'000'000};
        (void)::nanosleep(&pause, nullptr);
    }
    mark(".ended");
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd)
{
    const bool probe = isProbeFile(fd);
    if (probe && faultIs("probe-hang")) {
        hangWhileFlagged();
    }
    if (!probe && faultIs("upload-flush")) {
        errno = EIO;
        return -1;
    }
    const auto real = next<int (*)(int)>("fsync");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

extern "C" int close(int fd)
{
    const bool failing = faultIs("probe-close") && isProbeFile(fd);
    const auto real = next<CloseFunction>("close");
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(fd);
    if (failing && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}
