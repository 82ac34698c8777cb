#include "store/ExistingName.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/StoreFailure.hpp"

namespace server {
namespace {

// Looks at an existing name that meet a stale handle before it is refused.
constexpr int kStaleLooks = 2;

// A regular file is looked at through a descriptor of its own. Returns the
// context of a failure with errno set, or nothing when the name is judged.
const char *inspectOnce(const char *name, ExistingName &existing)
{
    struct stat st{};
    if (::lstat(name, &st) < 0) {
        return errno == ENOENT ? nullptr : "inspect existing file";
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return "existing name cannot be replaced";
    }
    existing.present = true;
    if (!S_ISREG(st.st_mode)) {
        return nullptr;
    }
    // Opening without truncating changes nothing in the old file.
    existing.file = wire::Fd{::open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (!existing.file.valid() && errno == ENOENT) {
        // Gone since the look: on a shared store another host is replacing
        // it at this moment. Absent, then; a name taken again by the time
        // the upload is committed is judged once more.
        existing = ExistingName{};
        return nullptr;
    }
    if (!existing.file.valid() || ::fstat(existing.file.get(), &st) < 0) {
        return "existing file cannot be opened for writing";
    }
    // Another user's file, in a directory others may write to, must not
    // choose the permissions of the server's upload.
    existing.ownedByServer = st.st_uid == ::geteuid();
    existing.mode = st.st_mode;
    return nullptr;
}

} // namespace

// A stale handle (ESTALE) means the file looked at was replaced by another
// host in between: a second look sees its successor.
bool inspectExistingName(const char *name, ExistingName &existing)
{
    for (int look = 1;; ++look) {
        existing = ExistingName{};
        const char *failure = inspectOnce(name, existing);
        if (failure == nullptr) {
            return true;
        }
        if (errno != ESTALE || look == kStaleLooks) {
            reportStoreFailure(failure);
            return false;
        }
    }
}

} // namespace server
