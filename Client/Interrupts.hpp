// Ctrl-C at the console's terminal, taken as an event: while a person types
// the console's lines, SIGINT is blocked and read from a descriptor
// (signalfd), so that the line editor and every wait on the connection see
// it beside their other input and decide what it cancels: the line being
// typed, the upload whose name is asked for, the upload in progress. With
// input from a pipe or a file, or with FILEs on the command line, nothing
// is caught: SIGINT keeps its default and ends the client at once, as a
// script's Ctrl-C or `kill -INT` expects.
#pragma once

#include <signal.h>

namespace interrupts {

// Catches SIGINT while it lives, when `enabled` and SIGINT is not ignored.
class Watch {
public:
    explicit Watch(bool enabled);
    ~Watch();
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;

    // What the waits look at; -1 when nothing is caught.
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
    sigset_t saved_{};
};

// Whether a Ctrl-C came: takes every one that is pending on `fd` (made by a
// Watch; -1 never has one). Never waits.
bool take(int fd);

// Ends the program as Ctrl-C always ended it: by SIGINT with its default
// action (a shell shows status 130, and a script that ran the client stops
// too). Standard output is flushed first.
[[noreturn]] void endAsInterrupted();

} // namespace interrupts
