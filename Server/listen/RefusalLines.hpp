// The listener's lines for connections it closes unserved without a cap
// being reached: one that no trusted balancer vouched for where a verified
// client certificate is required, and one whose serving process could not
// be started. Each is one line, counted against its client's share of the
// log.
#pragma once

#include <string_view>

#include "core/PeerAddress.hpp"
#include "listen/Admission.hpp"
#include "listen/ListenerState.hpp"

namespace server {

// With --require-client-certificate: the line for `client` (relayed by
// `balancer`, or not through one: null), closed because `why`. The caller
// closes the connection; neither the client nor the balancer gets a byte.
void refuseUncertified(ListenerState &state, const PeerAddress &client, const PeerAddress *balancer,
                       std::string_view why);

// After the failed fork's own line, which cannot name the client.
void logForkRefusal(ListenerState &state, const PeerAddress &peer, const PlaceKeys &keys);

} // namespace server
