#include "ProcessTree.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>

namespace process_tree {
namespace {

std::string readProcStat(const std::string &pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

} // namespace

std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (const struct dirent *entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = readProcStat(name);
        // The command may hold spaces and parentheses: fields follow the last ')'.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) {
            children.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    (void)::closedir(proc);
    return children;
}

std::vector<pid_t> zombieChildren(pid_t parent)
{
    std::vector<pid_t> zombies;
    for (const pid_t child : childrenOf(parent)) {
        const std::string stat = readProcStat(std::to_string(child));
        const std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') {
            zombies.push_back(child);
        }
    }
    return zombies;
}

} // namespace process_tree
