// The names of uploads' temporary files, where a file system has no
// unnamed files (NFS, for one) or an unnamed file needs a name on its way
// to its final one: ".incoming-<host>-<pid>-<random>". Several hosts may
// write into one shared directory, and process ids repeat across hosts and
// containers, so the host name and a random tag keep names apart; the name
// also tells an operator, and the sweep of temporaries, which host and
// process a file left by a killed server belongs to.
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
inline constexpr std::size_t kTemporaryTagLength = 16;

// The host name as it appears in temporary names: characters other than
// letters, digits, '.', '-' and '_' become '_'.
std::string hostNameForFileName();

// A fresh temporary name of this host and process; `attempt` varies the tag
// where the kernel's random source is not available.
std::string temporaryName(int attempt);

// The process named by a temporary file name of host `host`:
// "<prefix><host>-<pid>-<16 hex digits>", exactly as uploads make them.
// Nothing for any other name, another host's included.
std::optional<pid_t> temporaryOwner(std::string_view name, std::string_view host);

} // namespace server
