// A serving process: greets its client, answers console lines and receives
// uploads until the connection ends, then ends the process.
#pragma once

#include <string_view>

#include "Wire.hpp"
#include "core/ServerOptions.hpp"
#include "session/Activity.hpp"
#include "store/StoreAlarm.hpp"

namespace server {

// `peerAddress` is the client's address as the listener logged it; the log
// names it when the connection's text is no longer shown. `activity` is the
// process's slot on the listener's board (none: null); `storeAlarm` the
// listener's, told when a store's failure says the store is gone (none:
// null).
[[noreturn]] void serveConnection(wire::Fd sock_client, const ServerOptions &options,
                                  std::string_view peerAddress, ActivitySlot *activity = nullptr,
                                  StoreAlarm *storeAlarm = nullptr);

} // namespace server
