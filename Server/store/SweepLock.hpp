// The lock by which a process keeps every server's sweep off a file it made
// in the upload directory (an upload's temporary, a probe's file), and the
// sweep's side of it. A process id tells nothing outside its own
// process-id namespace, so a file that another namespace's process left (a
// container killed and started again comes back in a new one) is judged by
// this lock instead: its maker holds it on the file's open file description
// from right after the exclusive create for as long as it keeps the file,
// and loses it when the last descriptor closes, however the process ends
// (SIGKILL, the OOM killer, a container's power cut). It is an open file
// description lock, a write lock over the whole file: it belongs to the
// open file, not to a name, so a rename takes it along. NFS (version 4, and
// version 3 through lockd) and GlusterFS (its locks translator) hold such
// locks across their clients; where a file system has none, nothing is
// held, and the sweep, which cannot lock such a file either, leaves it.
#pragma once

#include <chrono>

#include "Wire.hpp"

namespace server {

// How long a file must have been left unchanged before a sweep that can
// lock it takes it for a leftover. It covers the moment between a file's
// create and its lock (which matters more than it seems: an exclusive
// create over NFS first gives the file times made of the create's
// verifier, which can look long past), the few seconds within which a live
// upload writes or is dropped, the flush of a large image on a slow store
// by a server of the version before (which holds no lock), and clocks of
// the hosts and the file server that differ by minutes.
inline constexpr std::chrono::minutes kUnheldLeftoverAge{10};

// Locks the file this process has just created (`fd`) under `path` in the
// working directory (null for an unnamed file, which no sweep can see yet).
// `keeper` becomes a second descriptor of the same open file, which keeps
// the lock after `fd` is closed (a file is closed before its rename, so
// that the close can report a failed write), until the keeper goes; none
// where the file system has no locks. False when a sweep took the file in
// between (it locked the file before this process could, or removed it):
// the caller removes the name and makes its file anew.
bool lockFreshFile(int fd, const char *path, wire::Fd &keeper);

// Locks a file this process is about to put under a name a sweep judges
// (the older file that an exchange of names puts under the temporary name),
// where it can. False where another process holds it or the file system
// has no locks.
bool lockAgainstSweeps(int fd);

enum class Removal { removed, left, failed };

// Removes `name` from the working directory if it is a regular file that
// no process holds (the lock can be taken, never waiting, on a descriptor
// of this process's own) and has been unchanged for kUnheldLeftoverAge;
// the lock goes only after the removal. `failed`: the removal itself
// failed, errno says why. A file this process cannot open for writing, or
// whose file system has no locks, is left.
Removal removeIfUnheld(const char *name);

} // namespace server
