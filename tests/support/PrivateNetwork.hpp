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

} // namespace private_network
