// Preloaded into the server to stand for a name another host replaces on a
// shared store at the moment the server opens it after looking at it: the
// opens of an existing file for writing (without O_CREAT, with O_NOFOLLOW)
// fail with the error EXISTING_OPEN_FAILS names ("ENOENT" or "ESTALE"), as
// many times in each process as EXISTING_OPEN_FAILURES says (1 by default).
#include <cstdlib>
#include <cstring>

#include "OpenInterposer.hpp"

namespace {

int openFailure(const char * /*path*/, int flags)
{
    const char *which = std::getenv("EXISTING_OPEN_FAILS");
    if (which == nullptr || (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ||
        (flags & O_NOFOLLOW) == 0 || (flags & O_ACCMODE) != O_WRONLY) {
        return 0;
    }
    static int failed = 0;
    const char *times = std::getenv("EXISTING_OPEN_FAILURES");
    if (failed >= (times != nullptr ? std::atoi(times) : 1)) {
        return 0;
    }
    ++failed;
    return std::strcmp(which, "ESTALE") == 0 ? ESTALE : ENOENT;
}

} // namespace
