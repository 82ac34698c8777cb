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
    const std::string host = hostNameForFileName();
    long looked = 0;
    for (const struct dirent *entry = nullptr; looked < kSweepEntries && (entry = ::readdir(dir.get())) != nullptr;
         ++looked) {
        const std::optional<pid_t> owner = temporaryOwner(entry->d_name, host);
        // EPERM: another user's process, running.
        if (!owner || ::kill(*owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        char line[512];
        int length = 0;
        if (::unlink(entry->d_name) == 0) {
            length = std::snprintf(line, sizeof line, "server: removed %s, left by process %d, which no longer runs\n",
                                   entry->d_name, static_cast<int>(*owner));
        } else if (errno != ENOENT) {
            length = std::snprintf(line, sizeof line,
                                   "server: cannot remove %s, left by process %d, which no longer runs: %s\n",
                                   entry->d_name, static_cast<int>(*owner), std::strerror(errno));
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
