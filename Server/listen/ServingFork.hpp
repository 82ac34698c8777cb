// How the listener makes a serving process.
#pragma once

#include <sys/types.h>

namespace server {

// fork(), less what the C library's fork does for a process that may have
// threads: the same return values and errno.
pid_t forkServingProcess();

} // namespace server
