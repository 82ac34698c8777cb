#include "listen/ServingFork.hpp"

#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

namespace server {

// The bare system call, as fork() makes it, without the C library's steps
// around it. Those are for a process that may have threads and fork
// handlers: in the child they write the thread's block (its id, its list of
// robust mutexes, and a system call to hand that list to the kernel), the
// dynamic linker's two locks and the fork generation. Each write copies a
// page the serving process then holds of its own: four pages of the nine an
// idle one held, for every connection. None of it
// concerns the server: it starts no thread, takes no pthread mutex (robust
// or not), registers no fork handler, and the C library asks the kernel for
// a pid rather than keeping one. With SIGCHLD alone for its flags the call
// is fork() as the kernel defines it on every architecture (no memory
// shared, no thread id written, SIGCHLD to the parent at the end), and the
// other arguments do not matter.
pid_t forkServingProcess()
{
    return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0));
}

} // namespace server
