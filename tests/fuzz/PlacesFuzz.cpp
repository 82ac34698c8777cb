// Making room on a full server: for any table of connections (of a few
// blocks in a few networks, some busy, some in an upload, some asked to end
// already), any caps, newcomer, time and wait before a connection may
// yield, the connection chosen is the one a plain count over every pair
// chooses: of the networks holding the most places (or the newcomer's own,
// when it is one of them), of their blocks holding the most, the quietest
// of those that may yield; none when the newcomer would be refused its
// share, or its own group is as large, or nobody there may yield.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <arpa/inet.h>

#include "FuzzCheck.hpp"
#include "listen/NetworkLimit.hpp"

namespace {

// An address of network `network` (an IPv6 /48, or an IPv4 /24 for the
// last), block `block` in it (a /64, or an IPv4 address).
server::PeerAddress peerOf(unsigned network, unsigned block)
{
    struct sockaddr_storage storage{};
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
    in6->sin6_family = AF_INET6;
    unsigned char *bytes = in6->sin6_addr.s6_addr;
    if (network == 3) {
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        bytes[12] = 192;
        bytes[13] = 0;
        bytes[14] = 2;
        bytes[15] = static_cast<unsigned char>(block + 1);
    } else {
        bytes[0] = 0x20;
        bytes[1] = 0x01;
        bytes[2] = 0x0d;
        bytes[3] = 0xb8;
        bytes[5] = static_cast<unsigned char>(network + 1);
        bytes[7] = static_cast<unsigned char>(block + 1);
        bytes[15] = 1;
    }
    server::PeerAddress peer;
    FUZZ_CHECK(server::peerAddressOf(storage, peer));
    return peer;
}

struct Key {
    unsigned network;
    unsigned block;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    const std::int64_t now = 1'000'000;
    const std::int64_t yieldAfter = (data[0] % 4) * 1000;
    const server::AdmissionLimits limits{0, data[1] % 5, data[1] / 5 % 7};
    const Key newcomer{data[2] % 4u, data[2] / 4 % 3u};
    server::ConnectionTable table;
    std::vector<Key> keys;
    for (std::size_t at = 3; at + 1 < size && table.size() < 64; at += 2) {
        const Key key{data[at] % 4u, data[at] / 4 % 3u};
        server::recordConnection(table, static_cast<pid_t>(table.size() + 1), peerOf(key.network, key.block), {},
                                 static_cast<int>(table.size()));
        server::LiveConnection &live = table.back();
        const std::uint8_t state = data[at + 1];
        live.ready = state % 5 != 0;
        live.inUpload = state % 7 == 0;
        live.ending = state % 11 == 0;
        live.lastActiveMs = now - (state / 8) * 250;
        keys.push_back(key);
    }
    const server::PeerAddress peer = peerOf(newcomer.network, newcomer.block);
    const auto room = server::connectionToEnd(table, server::blockOf(peer, {}), server::networkOf(peer, {}), now,
                                              server::YieldRules{limits, yieldAfter});

    // The plain count.
    std::map<unsigned, int> perNetwork;
    std::map<std::pair<unsigned, unsigned>, int> perBlock;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i].ending) {
            ++perNetwork[keys[i].network];
            ++perBlock[{keys[i].network, keys[i].block}];
        }
    }
    const int newcomerNetwork = perNetwork[newcomer.network];
    const int newcomerBlock = perBlock[{newcomer.network, newcomer.block}];
    int largestNetwork = 0;
    for (const auto &[network, places] : perNetwork) {
        largestNetwork = std::max(largestNetwork, places);
    }
    const bool ofALargest = newcomerNetwork == largestNetwork;
    const auto inScope = [&](std::size_t i) {
        return !table[i].ending && (ofALargest ? keys[i].network == newcomer.network
                                               : perNetwork[keys[i].network] == largestNetwork);
    };
    int largestBlock = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (inScope(i)) {
            largestBlock = std::max(largestBlock, perBlock[{keys[i].network, keys[i].block}]);
        }
    }
    std::optional<std::int64_t> quietest;
    const bool atShare = (limits.maxPerAddress > 0 && newcomerBlock >= limits.maxPerAddress) ||
                         (limits.maxPerNetwork > 0 && newcomerNetwork >= limits.maxPerNetwork);
    const bool asLarge = largestNetwork == 0 || (ofALargest && newcomerBlock >= largestBlock);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const server::LiveConnection &live = table[i];
        const int blockPlaces = perBlock[{keys[i].network, keys[i].block}];
        if (!atShare && !asLarge && inScope(i) && blockPlaces == largestBlock &&
            live.ready && !live.inUpload && now - live.lastActiveMs >= yieldAfter) {
            quietest = std::min(quietest.value_or(live.lastActiveMs), live.lastActiveMs);
        }
    }

    FUZZ_CHECK(room.has_value() == quietest.has_value());
    if (room) {
        FUZZ_CHECK(room->index < table.size());
        const std::size_t i = room->index;
        FUZZ_CHECK(inScope(i));
        FUZZ_CHECK(server::mayYield(table[i], now, yieldAfter));
        FUZZ_CHECK(table[i].lastActiveMs == *quietest);
        FUZZ_CHECK(static_cast<int>(room->blockPlaces) == largestBlock);
        FUZZ_CHECK(static_cast<int>(room->networkPlaces) == largestNetwork);
        const int endedBlock = perBlock[{keys[i].network, keys[i].block}];
        FUZZ_CHECK(static_cast<int>(room->blockPlaces) == endedBlock);
    }
    // Someone may yield exactly when the plain look at every entry says so.
    bool anyone = false;
    for (const server::LiveConnection &live : table) {
        anyone = anyone || (live.ready && !live.inUpload && !live.ending && now - live.lastActiveMs >= yieldAfter);
    }
    FUZZ_CHECK(server::anyMayYield(table, now, yieldAfter) == anyone);
    return 0;
}
