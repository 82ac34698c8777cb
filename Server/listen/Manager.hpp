// The server under a service manager (systemd): the listening sockets the
// manager opened and passes on, and the news that the server is ready or
// stopping. A server started by hand has neither and never touches the
// manager: both functions look only at what the manager puts in the
// environment (LISTEN_FDS and LISTEN_PID, NOTIFY_SOCKET).
#pragma once

#include <vector>

#include "Wire.hpp"

namespace server {

// The sockets the manager passed, taken over (the variables are removed, so
// no serving process sees them); empty when it passed none. A passed
// descriptor that is not a listening TCP socket is refused with a line on
// standard error and status 1: serving from it would go wrong later.
std::vector<wire::Fd> passedListeners();

enum class ManagerNews { Ready, Stopping };

// Tells the manager, when there is one to tell.
void tellManager(ManagerNews news);

} // namespace server
