// What stands at the name an upload is to take, judged when the upload is
// accepted (so a client is refused before it sends its data) and again when
// the name was taken meanwhile. A directory at the name is never replaced,
// nor a regular file the server may not write to; anything else there (a
// symbolic link, say) is replaced, never followed.
#pragma once

#include <sys/types.h>

#include "Wire.hpp"

namespace server {

struct ExistingName {
    bool present = false;
    bool ownedByServer = false;
    mode_t mode = 0;
    // A regular file, kept open from its inspection on, so that what is
    // judged is what is kept.
    wire::Fd file;
};

// Fills `existing` for `name` in the working directory; false, with the
// failure reported (reportStoreFailure), when the upload may not take it.
// A stale handle (another host replaced the file in between on a shared
// store) is looked at once more.
bool inspectExistingName(const char *name, ExistingName &existing);

} // namespace server
