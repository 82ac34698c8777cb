// The names of the files an upload or a probe of the store leaves while it
// runs: an upload's temporary, where a file system has no unnamed files
// (NFS, for one) or an unnamed file needs a name on its way to its final
// one, ".incoming-<host>-<pidns>-<pid>-<random>.<final name>", and the store
// probe's
// small file, ".probe-<host>-<pidns>-<pid>". Several hosts may write into
// one shared directory, and process ids repeat across hosts and across
// process-id namespaces (containers on one host sharing a volume), so the
// host name, the process-id namespace and a random tag keep names apart.
// The name also tells an operator, and the sweep of what ended processes
// left, which host, namespace and process a file belongs to: a process of
// another namespace cannot be seen from this one, so only the files of this
// host's and this namespace's processes are ever judged. The final name at
// the end lets a distributed file system place the temporary where the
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

// Whose files these are, as the names carry it: "<host>-<pidns>", the
// process-id namespace by its number (the inode of /proc/self/ns/pid), or
// nothing when the namespace cannot be told (no /proc).
std::optional<std::string> ownerForFileName();

// A fresh temporary name of this process for an upload to be stored as
// `finalName`; `attempt` varies the tag where the kernel's random source is
// not available.
std::string temporaryName(int attempt, std::string_view finalName);
// The name of this process's probe file.
std::string probeName();

// The process named by an upload's temporary or a probe's file of `owner`
// (as ownerForFileName() gives it), exactly as this server makes them.
// Nothing for any other name, another host's or namespace's included.
std::optional<pid_t> leftoverOwner(std::string_view name, std::string_view owner);

} // namespace server
