// Places per source block when every place is taken. One host (one IPv6
// /64) must not keep every place for ever by holding them quietly: when the
// server is full, the block holding the most places gives up its connection
// that has been quiet the longest, and only one that has been quiet long
// enough that nobody is using it (no line, no byte of an upload). The same
// core counts places one level up, per network (NetworkLimit.hpp). Pure:
// over the listener's table, as its board last showed the connections'
// activity; the listener applies the choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "listen/Admission.hpp"

namespace server {

// The groups that hold the most places among `entries` (indices into
// `table`, none of them asked to end), grouped by their `key`: how many
// places each of them holds, and the entries of all of them.
struct LargestGroups {
    std::size_t places = 0;
    std::vector<std::size_t> entries;
};
LargestGroups largestGroups(const ConnectionTable &table, std::vector<std::size_t> entries, PlaceKey key);

// Whether a connection may be ended for a newcomer at `nowMs`: it can be
// asked, is in no upload, has not been asked already, and has been quiet
// for at least `yieldAfterMs`.
bool mayYield(const LiveConnection &live, std::int64_t nowMs, std::int64_t yieldAfterMs);

// The entry among `entries` quiet the longest of those that may yield.
std::optional<std::size_t> quietestYielding(const ConnectionTable &table, const std::vector<std::size_t> &entries,
                                            std::int64_t nowMs, std::int64_t yieldAfterMs);

// A connection to end so that a newcomer can be served, and what its block
// and its network held.
struct RoomToMake {
    std::size_t index = 0;
    std::size_t blockPlaces = 0;
    std::size_t networkPlaces = 0;
};

// The listener's line for a connection ended to make room: which one, how
// long it was quiet, its block and network and how many places each held,
// and the newcomer (each with its certificate's name, where it has one,
// which then stands for its block and network too). NUL-terminated, cut to
// the buffer, ends in a newline.
void formatRoomMade(const LiveConnection &ended, const RoomToMake &room, std::int64_t quietMs,
                    const PeerAddress &newcomer, char *line, std::size_t size,
                    std::string_view newcomerCertificate = {});

} // namespace server
