// Places per source block when every place is taken. One host (one IPv6
// /64) must not keep every place for ever by holding them quietly: when the
// server is full and a newcomer's block holds fewer places than the block
// holding the most, that block gives up its connection that has been quiet
// the longest. Pure: over the listener's table, as its board last showed the
// connections' activity; the listener applies the choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "listen/Admission.hpp"

namespace server {

// The entry (an index into `table`) to end so that a connection from
// `newcomer` can be served: the longest-quiet connection of the block that
// holds the most places, when `newcomer` holds fewer than that block. Only a
// connection that is ready to be asked and is not in an upload can be
// chosen; among blocks of equal size, the quietest candidate of any. None
// when the newcomer's block is as large as any, or no candidate is left.
// Connections already asked to end hold no place and are never chosen.
struct RoomToMake {
    std::size_t index = 0;
    std::size_t blockPlaces = 0; // places its block holds
};
std::optional<RoomToMake> connectionToEnd(const ConnectionTable &table, const SourceBlock &newcomer);

// The listener's line for a connection ended to make room: which one, how
// long it was quiet, its block and how many places the block held, and the
// newcomer. NUL-terminated, cut to the buffer, ends in a newline.
void formatRoomMade(const LiveConnection &ended, std::size_t blockPlaces, std::int64_t quietMs,
                    const PeerAddress &newcomer, char *line, std::size_t size);

} // namespace server
