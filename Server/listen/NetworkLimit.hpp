// Places per network, the level above the source block (SourceLimit.hpp):
// a provider hands one customer a /48, a few thousand /64s, so a stranger
// can come from as many blocks as it likes, each holding one place. Making
// room by blocks alone would then always end someone of a block of many (20
// people behind one NAT address) for the next fresh /64. So a full server
// makes room from the network that holds the most places, and within it
// from its block that holds the most: a newcomer of a smaller network gets
// room there, one of that network itself only when its own block is smaller
// than that block. Pure, as the block's core is.
#pragma once

#include <cstdint>
#include <optional>

#include "listen/Admission.hpp"
#include "listen/SourceLimit.hpp"

namespace server {

struct YieldRules {
    // A newcomer already at the share of its block or of its network would
    // be refused anyway: nobody is ended for it.
    AdmissionLimits limits;
    // A connection quiet for less never yields.
    std::int64_t yieldAfterMs = 0;
};

// The entry (an index into `table`) to end so that a newcomer of `block`
// in `network` can be served at `nowMs`: among the largest networks (and,
// for a newcomer of one of them, only in its own), the connections of the
// largest blocks, and of those the quietest that may yield (mayYield). None
// when the newcomer's network and block are as large as any, or none of
// those connections may yield: a smaller network or block never pays for a
// larger one. Connections already asked to end hold no place.
std::optional<RoomToMake> connectionToEnd(const ConnectionTable &table, const SourceBlock &block,
                                          const SourceBlock &network, std::int64_t nowMs, const YieldRules &rules);

// Whether any connection may yield at `nowMs`, for a newcomer whose block
// is not known yet (a balancer's connection waiting for its header).
bool anyMayYield(const ConnectionTable &table, std::int64_t nowMs, std::int64_t yieldAfterMs);

} // namespace server
