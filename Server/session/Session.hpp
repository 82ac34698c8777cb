// A serving process: greets its client, answers console lines and receives
// uploads until the connection ends, then ends the process.
#pragma once

#include <string_view>

#include "Wire.hpp"
#include "core/ServerOptions.hpp"
#include "session/Activity.hpp"
#include "session/Connection.hpp"
#include "store/StoreAlarm.hpp"

namespace server {

// `client` names the client as the listener logged it: its address, and the
// name of the certificate a trusted balancer verified (none: empty); the
// log names it on every line about its uploads and its end. `activity` is the
// process's slot on the listener's board (none: null); `storeAlarm` the
// listener's, told when a store's failure says the store is gone (none:
// null).
[[noreturn]] void serveConnection(wire::Fd sock_client, const ServerOptions &options,
                                  const ConnectionLog &client, ActivitySlot *activity = nullptr,
                                  StoreAlarm *storeAlarm = nullptr);

} // namespace server
