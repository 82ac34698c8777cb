// An upload's steps in a serving process: the metadata and its receipts,
// the verdict on them, the data under its time-outs and minimum rate, and
// the store's commit before the final verdict.
#pragma once

#include <cstddef>
#include <optional>

#include "Protocol.hpp"
#include "Wire.hpp"
#include "core/ServerOptions.hpp"
#include "session/Connection.hpp"
#include "store/ImageStore.hpp"

namespace server {

// Runs one upload whose command word (and maybe its name) came in the
// `rec_value` bytes of `buf`; returns when the upload is over, whatever its
// verdict. A failed read before the verdict on the metadata ends the
// process. `tools` is made at the connection's first upload, with
// `storeAlarm` (none: null) to tell of a store that has gone.
void receiveUpload(wire::Fd &sock_client, char (&buf)[proto::kReceiveBufferSize], std::size_t rec_value,
                   const ServerOptions &options, ConnectionLog &log, ReceiveWait &receiveWait,
                   std::optional<StoreTools> &tools, StoreAlarm *storeAlarm);

} // namespace server
