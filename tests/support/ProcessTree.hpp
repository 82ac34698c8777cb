// The processes below a parent, read from /proc; shared by the tests and the
// benchmark, which watch the server's serving processes come and go.
#pragma once

#include <vector>

#include <sys/types.h>

namespace process_tree {

// Every process whose parent is `parent`, zombies included.
std::vector<pid_t> childrenOf(pid_t parent);
// The zombies among them (state Z).
std::vector<pid_t> zombieChildren(pid_t parent);

} // namespace process_tree
