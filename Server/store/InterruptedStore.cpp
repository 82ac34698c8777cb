#include "store/InterruptedStore.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>
#include <unistd.h>

#include "core/ServerIo.hpp"
#include "store/SweepLock.hpp"
#include "store/TemporaryName.hpp"

namespace server {
namespace {

// Entries looked at in one sweep, so that a huge directory costs a bounded
// time per minute; temporaries are rare and found well within it.
constexpr long kSweepEntries = 1'000'000;

struct DirCloser {
    void operator()(DIR *dir) const { (void)::closedir(dir); }
};

// One line of the log; a name is at most a file name's length.
void tell(const char *name, pid_t pid, std::string_view why, const char *failure = nullptr)
{
    std::string line = failure == nullptr ? "server: removed " : "server: cannot remove ";
    line += name;
    line += ", left by process ";
    line += std::to_string(pid);
    line += why;
    if (failure != nullptr) {
        line += ": ";
        line += failure;
    }
    line += '\n';
    writeOut(line.data(), line.size());
}

// A file of a process of this namespace that no longer runs.
void removeEnded(const char *name, pid_t pid)
{
    constexpr std::string_view kWhy = ", which no longer runs";
    if (::unlink(name) == 0) {
        tell(name, pid, kWhy);
    } else if (errno != ENOENT) {
        tell(name, pid, kWhy, std::strerror(errno));
    }
}

// A file whose process id says nothing here, or says that a process runs
// which need not be its maker; `whose` says which.
void removeUnheld(const char *name, pid_t pid, std::string_view whose)
{
    const Removal removal = removeIfUnheld(name);
    if (removal == Removal::failed) {
        const int error = errno;
        tell(name, pid, std::string{whose} + "; no process holds it", std::strerror(error));
    } else if (removal == Removal::removed) {
        tell(name, pid, std::string{whose} + "; no process holds it");
    }
}

} // namespace

void sweepDeadTemporaries()
{
    const std::unique_ptr<DIR, DirCloser> dir{::opendir(".")};
    if (!dir) {
        return;
    }
    const std::string host = hostNameForFileName();
    // Without its own namespace's number a process judges every file by its
    // lock.
    const std::optional<std::string> pidNamespace = pidNamespaceForFileName();
    long looked = 0;
    for (const struct dirent *entry = nullptr; looked < kSweepEntries && (entry = ::readdir(dir.get())) != nullptr;
         ++looked) {
        const std::optional<Leftover> leftover = leftoverOfHost(entry->d_name, host);
        if (!leftover) {
            continue;
        }
        if (leftover->pidNamespace.empty() || leftover->pidNamespace == "0") {
            removeUnheld(entry->d_name, leftover->pid, " of a process-id namespace its name does not tell");
        } else if (!pidNamespace || leftover->pidNamespace != *pidNamespace) {
            removeUnheld(entry->d_name, leftover->pid, " of another process-id namespace");
        } else if (::kill(leftover->pid, 0) < 0 && errno == ESRCH) {
            removeEnded(entry->d_name, leftover->pid);
        } else {
            // EPERM: another user's process, running. A running process of
            // that id need not be the file's maker: a namespace's number
            // comes back once its namespace is gone, in a container
            // started again, where its ids begin anew.
            removeUnheld(entry->d_name, leftover->pid, " of this process-id namespace, whose id is in use again");
        }
    }
}

StopsHeld::StopsHeld()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    held_ = ::sigprocmask(SIG_BLOCK, &stops, &previous_) == 0;
}

StopsHeld::~StopsHeld()
{
    if (held_) {
        (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }
}

} // namespace server
