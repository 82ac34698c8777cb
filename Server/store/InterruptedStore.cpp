#include "store/InterruptedStore.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include "core/ServerIo.hpp"
#include "store/TemporaryName.hpp"

namespace server {
namespace {

// Entries looked at in one sweep, so that a huge directory costs a bounded
// time per minute; temporaries are rare and found well within it.
constexpr long kSweepEntries = 1'000'000;

struct DirCloser {
    void operator()(DIR *dir) const { (void)::closedir(dir); }
};

} // namespace

void sweepDeadTemporaries()
{
    const std::unique_ptr<DIR, DirCloser> dir{::opendir(".")};
    if (!dir) {
        return;
    }
    // Without its namespace a process cannot tell which ids it can see.
    const std::optional<std::string> owner = ownerForFileName();
    if (!owner) {
        return;
    }
    long looked = 0;
    for (const struct dirent *entry = nullptr; looked < kSweepEntries && (entry = ::readdir(dir.get())) != nullptr;
         ++looked) {
        const std::optional<pid_t> pid = leftoverOwner(entry->d_name, *owner);
        // EPERM: another user's process, running.
        if (!pid || ::kill(*pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        char line[512];
        int length = 0;
        if (::unlink(entry->d_name) == 0) {
            length = std::snprintf(line, sizeof line, "server: removed %s, left by process %d, which no longer runs\n",
                                   entry->d_name, static_cast<int>(*pid));
        } else if (errno != ENOENT) {
            length = std::snprintf(line, sizeof line,
                                   "server: cannot remove %s, left by process %d, which no longer runs: %s\n",
                                   entry->d_name, static_cast<int>(*pid), std::strerror(errno));
        }
        if (length > 0) {
            writeOut(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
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
