// Preloaded into the server so that creating its listening socket fails as it
// does when the process has run out of descriptors. A descriptor limit alone
// cannot do this: the dynamic loader needs a free descriptor of its own before
// the server starts.
#include <cerrno>

extern "C" int socket(int /*domain*/, int /*type*/, int /*protocol*/)
{
    errno = EMFILE;
    return -1;
}
