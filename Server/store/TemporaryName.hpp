// The names of the files an upload or a probe of the store leaves while it
// runs: an upload's temporary, where a file system has no unnamed files
// (NFS, for one) or an unnamed file needs a name on its way to its final
// one, ".incoming-<host>-<pidns>-<pid>-<random>.<final name>", and the store
// probe's small file, ".probe-<host>-<pidns>-<pid>". Several hosts may write
// into one shared directory, and process ids repeat across hosts and across
// process-id namespaces (containers on one host sharing a volume), so the
// host name, the process-id namespace and a random tag keep names apart.
// The name also tells an operator, and the sweep of what ended processes
// left, which host, namespace and process a file belongs to: only this
// host's files are ever judged, and only those of this namespace by their
// process id, since a process of another namespace cannot be seen from this
// one (the others are judged by their lock: SweepLock.hpp). The final name
// at the end lets a distributed file system place the temporary where the
// final name will be (GlusterFS's cluster.extra-hash-regex, in the
// recipe), so that the rename moves no file and leaves no pointer behind;
// it is left out where the whole would be longer than a file name may be.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace server {

// Temporary files of uploads in progress share this prefix; no upload may be
// stored under it, or it could replace another upload's half-written file.
inline constexpr std::string_view kTemporaryPrefix = ".incoming-";
inline constexpr std::string_view kProbePrefix = ".probe-";
inline constexpr std::size_t kTemporaryTagLength = 16;

// The host name as it appears in these names: characters other than
// letters, digits, '.', '-' and '_' become '_'.
std::string hostNameForFileName();

// This process's process-id namespace by its number (the inode of
// /proc/self/ns/pid), as the names carry it; nothing when it cannot be told
// (no /proc).
std::optional<std::string> pidNamespaceForFileName();

// Whose files these are, as the names carry it: "<host>-<pidns>", or
// nothing when the namespace cannot be told.
std::optional<std::string> ownerForFileName();

// A fresh temporary name of this process for an upload to be stored as
// `finalName`; `attempt` varies the tag where the kernel's random source is
// not available.
std::string temporaryName(int attempt, std::string_view finalName);
// The name of this process's probe file.
std::string probeName();

// What the name of an upload's temporary or a probe's file of `host` (as
// hostNameForFileName() gives it) says, of whichever namespace, exactly as
// this server makes them or as the version before did (no namespace:
// ".incoming-<host>-<pid>-<random>", ".probe-<host>-<pid>").
struct Leftover {
    pid_t pid = 0;
    // The namespace's number as the name gives it ("0": it could not be
    // told); empty in the earlier naming.
    std::string_view pidNamespace;
};
// Nothing for any other name, another host's included.
std::optional<Leftover> leftoverOfHost(std::string_view name, std::string_view host);

} // namespace server
