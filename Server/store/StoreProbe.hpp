// Whether the upload directory can take a file now: the steps every upload
// takes (create, write, flush, remove), tried on a small file of the
// server's own. The server runs it once at start, to warn the operator, and
// the balancer's agent check runs it again and again, to take a server out
// whose store has gone (a network file system's mount that lost its volume).
#pragma once

#include <string>

namespace server {

struct ProbeResult {
    // Empty when the directory took the file; else which step failed and
    // why, as in "create a file: Permission denied".
    std::string failure;
    int error = 0; // the failed step's errno
};

// The file is hidden (an upload
// name never begins with a dot) and named for this host, namespace and
// process (TemporaryName.hpp), so that servers sharing the directory never
// touch each other's, and one a killed probe left is swept as a temporary.
ProbeResult probeStore(const char *directory);

} // namespace server
