#include "listen/ListenerSignals.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/signalfd.h>

namespace server {

sigset_t watchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    return set;
}


wire::Fd watchSignals()
{
    // Whatever dispositions the listener inherited (a shell's background
    // job ignores SIGINT), these two keep their meaning for it, and a
    // serving process ends on them.
    for (const int signal : {SIGTERM, SIGINT}) {
        if (::signal(signal, SIG_DFL) == SIG_ERR) {
            std::perror("signal");
            std::exit(1);
        }
    }
    const sigset_t set = watchedSignals();
    wire::Fd signals;
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) < 0 ||
        !(signals = wire::Fd{::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC)}).valid()) {
        std::perror("signalfd");
        std::exit(1);
    }
    return signals;
}


} // namespace server
