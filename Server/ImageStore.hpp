#pragma once

#include <cstddef>

namespace server {

// Stores `length` bytes under `name` in the working directory, replacing an
// existing file only once the new contents are complete on disk. On failure
// the cause is reported on standard error, the old file is untouched and no
// temporary file is left behind.
bool storeImage(const char *data, std::size_t length, const char *name);

} // namespace server
