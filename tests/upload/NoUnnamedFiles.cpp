// Preloaded into the server to stand for a file system without unnamed files
// (O_TMPFILE), so that the named temporary file taking their place is tested.
#include "OpenInterposer.hpp"

namespace {

int openFailure(const char * /*path*/, int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP : 0;
}

} // namespace
