#include "store/StoreFailure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace server {

void reportStoreFailure(const char *context)
{
    const int storeError = errno;
    (void)std::fprintf(stderr, "upload refused: %s: %s\n", context, std::strerror(storeError));
    errno = storeError;
}

} // namespace server
