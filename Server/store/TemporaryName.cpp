#include "store/TemporaryName.hpp"

#include <cstdint>
#include <cstdio>
#include <climits>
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

// A process id as the server writes it: decimal, no leading zero, at most
// nine digits.
std::optional<pid_t> processId(std::string_view number)
{
    if (number.empty() || number.size() > 9 || number[0] == '0' ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    pid_t pid = 0;
    for (const char c : number) {
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// What follows the host and the namespace: "<pid>-<tag>[.<final name>]"
// in a temporary's name, "<pid>" in a probe's.
std::optional<pid_t> processAndTag(std::string_view rest, bool temporary)
{
    const std::size_t dash = rest.find('-');
    const std::optional<pid_t> pid = processId(rest.substr(0, dash));
    if (!pid) {
        return std::nullopt;
    }
    if (!temporary) {
        return dash == std::string_view::npos ? pid : std::nullopt;
    }
    std::string_view tag = dash == std::string_view::npos ? std::string_view{} : rest.substr(dash + 1);
    // The final name, if it is there, follows a dot.
    if (tag.size() > kTemporaryTagLength + 1 && tag[kTemporaryTagLength] == '.') {
        tag = tag.substr(0, kTemporaryTagLength);
    }
    if (tag.size() != kTemporaryTagLength || !allHex(tag)) {
        return std::nullopt;
    }
    return pid;
}

// The name after its prefix and "<host>-", and whether it is a
// temporary's; nothing when it is neither a temporary's nor a probe's of
// `host`.
std::optional<std::string_view> afterHost(std::string_view name, std::string_view host, bool &temporary)
{
    temporary = name.starts_with(kTemporaryPrefix);
    if (host.empty() || !(temporary || name.starts_with(kProbePrefix))) {
        return std::nullopt;
    }
    name.remove_prefix(temporary ? kTemporaryPrefix.size() : kProbePrefix.size());
    if (!name.starts_with(host) || name.size() <= host.size() || name[host.size()] != '-') {
        return std::nullopt;
    }
    return name.substr(host.size() + 1);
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

std::optional<std::string> pidNamespaceForFileName()
{
    // "pid:[4026531836]"
    char link[64] = {};
    const ssize_t length = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    const std::string_view text{link, static_cast<std::size_t>(length)};
    const std::size_t open = text.find('[');
    const std::size_t close = text.find(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) {
        return std::nullopt;
    }
    const std::string_view number = text.substr(open + 1, close - open - 1);
    if (number.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string{number};
}

std::optional<std::string> ownerForFileName()
{
    const std::optional<std::string> pidNamespace = pidNamespaceForFileName();
    if (!pidNamespace) {
        return std::nullopt;
    }
    return hostNameForFileName() + "-" + *pidNamespace;
}

std::optional<Leftover> leftoverOfHost(std::string_view name, std::string_view host)
{
    bool temporary = false;
    const std::optional<std::string_view> rest = afterHost(name, host, temporary);
    if (!rest) {
        return std::nullopt;
    }
    // As the version before named them: no namespace. The two namings never
    // meet: a tag is 16 hex digits, a process id at most nine decimal ones.
    if (const std::optional<pid_t> pid = processAndTag(*rest, temporary)) {
        return Leftover{*pid, {}};
    }
    const std::size_t dash = rest->find('-');
    if (dash == std::string_view::npos || dash == 0 ||
        rest->substr(0, dash).find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    if (const std::optional<pid_t> pid = processAndTag(rest->substr(dash + 1), temporary)) {
        return Leftover{*pid, rest->substr(0, dash)};
    }
    return std::nullopt;
}

// The last fields are the namespace, the process id and the tag, whatever
// dashes the host name holds. Where the namespace cannot be told, "0"
// stands in, which no sweep takes for its own.
std::string temporaryName(int attempt, std::string_view finalName)
{
    std::string name = std::string{kTemporaryPrefix} + ownerForFileName().value_or(hostNameForFileName() + "-0") +
                       "-" + std::to_string(::getpid()) + "-" + randomTag(attempt);
    if (!finalName.empty() && name.size() + 1 + finalName.size() <= NAME_MAX) {
        name += '.';
        name += finalName;
    }
    return name;
}

std::string probeName()
{
    return std::string{kProbePrefix} + ownerForFileName().value_or(hostNameForFileName() + "-0") + "-" +
           std::to_string(::getpid());
}

} // namespace server
