// A network namespace of the process's own, shared by the tests and the
// benchmark: the server's fixed port is then free whatever else runs on the
// machine, and several servers run side by side.
#pragma once

namespace private_network {

// Moves the calling process, which must still be single-threaded, into a
// network namespace of its own with loopback up: as root directly, otherwise
// inside a user namespace. False where neither is possible.
bool enter();

// Takes loopback up or down in the current namespace.
bool setLoopbackUp(bool up);

// Where enter() made a user namespace for an ordinary user, that user is
// uid 0 in it, and the programs it starts hold every capability over its
// files: they write where the user may not. This moves the calling (still
// single-threaded) process into a nested user namespace that maps it to its
// own user and group ids again, so that what it starts from then on meets
// file permissions as the user does. False where that fails.
bool mapCallerToOwnIds();

// The id that `inner` stands for in the parent user namespace, by a map
// such as /proc/self/uid_map; false when `inner` is not mapped.
bool outerId(const char *mapPath, unsigned long inner, unsigned long &outer);

} // namespace private_network
