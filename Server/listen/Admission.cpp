#include "listen/Admission.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace server {

Admission decideAdmission(const ConnectionTable &table, const PeerAddress &peer,
                          const AdmissionLimits &limits)
{
    return decideAdmission(table, 0, peer, limits);
}

SourceBlock blockOf(const PeerAddress &peer, SourcePrefix prefix)
{
    unsigned char address[16];
    std::memcpy(address, peer.bytes.data(), sizeof address);
    return sourceBlockOf(address, prefix);
}

SourceBlock networkOf(const PeerAddress &peer, const PlacePrefixes &prefixes)
{
    const SourcePrefix wider{std::min(prefixes.block.ipv4Bits, prefixes.network.ipv4Bits),
                             std::min(prefixes.block.ipv6Bits, prefixes.network.ipv6Bits)};
    return blockOf(peer, wider);
}

std::size_t placesHeld(const ConnectionTable &table)
{
    return static_cast<std::size_t>(
        std::count_if(table.begin(), table.end(), [](const LiveConnection &live) { return !live.ending; }));
}

std::size_t placesHeld(const ConnectionTable &table, PlaceKey key, const SourceBlock &group)
{
    return static_cast<std::size_t>(std::count_if(table.begin(), table.end(), [&](const LiveConnection &live) {
        return !live.ending && live.*key == group;
    }));
}

Admission decideWaiting(const ConnectionTable &table, std::size_t waiting, const AdmissionLimits &limits)
{
    if (limits.maxConnections > 0 &&
        placesHeld(table) + waiting >= static_cast<std::size_t>(limits.maxConnections)) {
        return Admission::AllConnectionsTaken;
    }
    return Admission::Admit;
}

Admission decideAdmission(const ConnectionTable &table, std::size_t waiting, const PeerAddress &peer,
                          const AdmissionLimits &limits)
{
    return decideAdmission(table, waiting, peer, limits, PlacePrefixes{});
}

Admission decideAdmission(const ConnectionTable &table, std::size_t waiting, const PeerAddress &peer,
                          const AdmissionLimits &limits, const PlacePrefixes &prefixes)
{
    if (decideWaiting(table, waiting, limits) != Admission::Admit) {
        return Admission::AllConnectionsTaken;
    }
    if (limits.maxPerAddress > 0 &&
        placesHeld(table, &LiveConnection::block, blockOf(peer, prefixes.block)) >=
            static_cast<std::size_t>(limits.maxPerAddress)) {
        return Admission::AddressHasItsShare;
    }
    if (limits.maxPerNetwork > 0 &&
        placesHeld(table, &LiveConnection::network, networkOf(peer, prefixes)) >=
            static_cast<std::size_t>(limits.maxPerNetwork)) {
        return Admission::NetworkHasItsShare;
    }
    return Admission::Admit;
}

void recordConnection(ConnectionTable &table, pid_t pid, const PeerAddress &peer, const PlacePrefixes &prefixes,
                      int slot)
{
    LiveConnection live;
    live.pid = pid;
    live.address = peer.bytes;
    live.block = blockOf(peer, prefixes.block);
    live.network = networkOf(peer, prefixes);
    live.slot = slot;
    table.push_back(live);
}

bool forgetConnection(ConnectionTable &table, pid_t pid)
{
    const auto found = std::find_if(table.begin(), table.end(),
                                    [pid](const LiveConnection &live) { return live.pid == pid; });
    if (found == table.end()) {
        return false;
    }
    // Order does not matter: the last entry takes the free place.
    *found = table.back();
    table.pop_back();
    return true;
}

void formatRefusal(Admission verdict, const PeerAddress &peer, const AdmissionLimits &limits,
                   char *line, std::size_t size, const PlacePrefixes &prefixes)
{
    if (size == 0) {
        return;
    }
    int length = 0;
    switch (verdict) {
    case Admission::AllConnectionsTaken:
        length = std::snprintf(line, size,
                               "server: busy: refused connection from %s: %d connections at once "
                               "(--max-connections)\n",
                               peer.text, limits.maxConnections);
        break;
    case Admission::AddressHasItsShare:
        length = std::snprintf(line, size,
                               "server: busy: refused connection from %s: %d connections from this "
                               "address (--max-per-address)\n",
                               peer.text, limits.maxPerAddress);
        break;
    case Admission::NetworkHasItsShare: {
        const std::string network = sourceBlockText(networkOf(peer, prefixes));
        length = std::snprintf(line, size,
                               "server: busy: refused connection from %s: %d connections from its "
                               "network %s (--max-per-network)\n",
                               peer.text, limits.maxPerNetwork, network.c_str());
        break;
    }
    case Admission::Admit:
        break;
    }
    if (length <= 0) {
        line[0] = '\0';
    } else if (static_cast<std::size_t>(length) >= size && size >= 2) {
        // Cut, the line still ends as a line.
        line[size - 2] = '\n';
    }
}

} // namespace server
