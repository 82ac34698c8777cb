#include "Interrupts.hpp"

#include <cerrno>
#include <cstdio>

#include <sys/signalfd.h>
#include <unistd.h>

namespace interrupts {

Watch::Watch(bool enabled)
{
    // A client started with SIGINT ignored (in the background of a script)
    // keeps ignoring it: a blocked signal would be queued all the same.
    struct sigaction current{};
    if (!enabled || ::sigaction(SIGINT, nullptr, &current) < 0 || current.sa_handler == SIG_IGN) {
        return;
    }
    sigset_t caught;
    (void)sigemptyset(&caught);
    (void)sigaddset(&caught, SIGINT);
    // Blocked before the descriptor exists, so no Ctrl-C falls between the
    // two into the default action. Without either, Ctrl-C keeps ending the
    // client at once, as it always did.
    if (::sigprocmask(SIG_BLOCK, &caught, &saved_) < 0) {
        std::perror("sigprocmask");
        return;
    }
    fd_ = ::signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) {
        std::perror("signalfd");
        (void)::sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
}

Watch::~Watch()
{
    if (fd_ < 0) {
        return;
    }
    (void)::close(fd_);
    (void)::sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

bool take(int fd)
{
    if (fd < 0) {
        return false;
    }
    bool came = false;
    for (;;) {
        struct signalfd_siginfo info{};
        const ssize_t n = ::read(fd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) {
            came = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN: none left.
        return came;
    }
}

void endAsInterrupted()
{
    (void)std::fflush(stdout);
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    (void)sigemptyset(&fallback.sa_mask);
    (void)::sigaction(SIGINT, &fallback, nullptr);
    sigset_t interrupt;
    (void)sigemptyset(&interrupt);
    (void)sigaddset(&interrupt, SIGINT);
    (void)::raise(SIGINT);
    (void)::sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    // Only when SIGINT could not end it (it cannot fail to).
    ::_exit(128 + SIGINT);
}

} // namespace interrupts
