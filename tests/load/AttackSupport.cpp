#include "AttackSupport.hpp"

#include <algorithm>
#include <sstream>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "PrivateNetwork.hpp"

namespace attack_testing {

using namespace std::chrono_literals;

std::uint64_t freeBytes(const std::string &path)
{
    struct statvfs fs{};
    // A failure reads as a full disk: a check for enough room fails, but a wait for space to
    // shrink passes.
    if (::statvfs(path.c_str(), &fs) < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::uint64_t blocksOf(const std::string &path)
{
    struct stat st{};
    // st_blocks counts 512-byte units whatever the file system's block size: 200 of them are
    // 102,400 bytes.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512U : 0U;
}

std::string processLimitOf(pid_t pid)
{
    std::istringstream limits(ts::readFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max processes", 0) == 0) {
            // The label itself holds a space, so it is cut off before splitting; the first field
            // left is the soft limit, kept as text because it may be "unlimited".
            std::istringstream fields(line.substr(std::string("Max processes").size()));
            std::string soft;
            fields >> soft;
            return soft;
        }
    }
    return "";
}

std::string describe(const attack::Report &r)
{
    std::string text = "opened " + std::to_string(r.opened) + ", greeted " + std::to_string(r.greeted) +
                       ", uploads admitted " + std::to_string(r.uploads.size()) + ", odd " +
                       std::to_string(r.odd) + "; refusals:";
    for (const auto &[answer, count] : r.refusals) {
        text += " " + std::to_string(count) + " x \"" + answer + "\"";
    }
    for (const std::string &oddity : r.oddities) {
        text += "; " + oddity;
    }
    return text;
}

ServerUser serverUser()
{
    unsigned long outer = 0;
    if (!private_network::outerId("/proc/self/uid_map", ::geteuid(), outer)) {
        return {std::nullopt, "cannot read this process's user id map"};
    }
    if (outer == 0) {
        // A user no other process has.
        return {3000000U + static_cast<unsigned>(::getpid()), ""};
    }
    if (!ts::inPrivateNetwork()) {
        return {std::nullopt, "needs root or a user namespace: the process limit would count every process of "
                              "this user"};
    }
    return {std::nullopt, ""};
}

bool Watch::until(const std::function<bool()> &done, std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    for (;;) {
        if (done()) {
            return true;
        }
        if (ts::Clock::now() >= deadline) {
            return false;
        }
        if (ts::Clock::now() >= nextCount_) {
            mostServing_ = std::max(mostServing_, ts::childrenOf(server_.pid()).size());
            nextCount_ = ts::Clock::now() + 500ms;
        }
        server_.err.pump(20ms);
    }
}

} // namespace attack_testing
