#include "store/TemporaryName.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include <sys/random.h>
#include <unistd.h>

namespace server {
namespace {

// Longest host name kept in a temporary name: Linux's own limit
// (HOST_NAME_MAX), so a name is never cut on Linux hosts.
constexpr std::size_t kHostNameLength = 64;
// Stands in for a host name that cannot be read or has no usable character.
constexpr std::string_view kUnknownHost = "unknown-host";

// 64 random bits as 16 hex digits. Without the kernel's random source the
// clock stands in: the exclusive create still settles any clash.
std::string randomTag(int attempt)
{
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        struct timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        value = (static_cast<std::uint64_t>(now.tv_sec) << 30U) ^
                static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(attempt) << 48U);
    }
    char hex[17];
    (void)std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(value));
    return hex;
}

bool allHex(std::string_view text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string hostNameForFileName()
{
    char host[kHostNameLength + 1] = {};
    if (::gethostname(host, sizeof host - 1) < 0) {
        return std::string{kUnknownHost};
    }
    std::string name;
    for (std::size_t i = 0; i < kHostNameLength && host[i] != '\0'; ++i) {
        const char c = host[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    return name.empty() ? std::string{kUnknownHost} : name;
}

std::optional<pid_t> temporaryOwner(std::string_view name, std::string_view host)
{
    if (host.empty() || !name.starts_with(kTemporaryPrefix)) {
        return std::nullopt;
    }
    name.remove_prefix(kTemporaryPrefix.size());
    if (!name.starts_with(host) || name.size() <= host.size() || name[host.size()] != '-') {
        return std::nullopt;
    }
    name.remove_prefix(host.size() + 1);
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || name[0] == '0') {
        return std::nullopt;
    }
    const std::string_view tag = name.substr(dash + 1);
    if (tag.size() != kTemporaryTagLength || !allHex(tag)) {
        return std::nullopt;
    }
    pid_t pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// The last two fields are the process id and the tag, whatever dashes the
// host name holds.
std::string temporaryName(int attempt)
{
    return std::string{kTemporaryPrefix} + hostNameForFileName() + "-" +
           std::to_string(::getpid()) + "-" + randomTag(attempt);
}

} // namespace server
