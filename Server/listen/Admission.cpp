#include "listen/Admission.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/LogText.hpp"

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

PlaceKeys placeKeysOf(const PeerAddress &peer, std::string_view certificate, const PlacePrefixes &prefixes)
{
    if (!certificate.empty()) {
        const SourceBlock named = certificateBlockOf(certificate);
        return {named, named, certificate};
    }
    return {blockOf(peer, prefixes.block), networkOf(peer, prefixes), {}};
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
    return decideAdmission(table, waiting, placeKeysOf(peer, {}, prefixes), limits);
}

Admission decideAdmission(const ConnectionTable &table, std::size_t waiting, const PlaceKeys &keys,
                          const AdmissionLimits &limits)
{
    if (decideWaiting(table, waiting, limits) != Admission::Admit) {
        return Admission::AllConnectionsTaken;
    }
    if (limits.maxPerAddress > 0 &&
        placesHeld(table, &LiveConnection::block, keys.block) >= static_cast<std::size_t>(limits.maxPerAddress)) {
        return Admission::AddressHasItsShare;
    }
    if (limits.maxPerNetwork > 0 &&
        placesHeld(table, &LiveConnection::network, keys.network) >= static_cast<std::size_t>(limits.maxPerNetwork)) {
        return Admission::NetworkHasItsShare;
    }
    return Admission::Admit;
}

void recordConnection(ConnectionTable &table, pid_t pid, const PeerAddress &peer, const PlacePrefixes &prefixes,
                      int slot)
{
    recordConnectionUnder(table, pid, peer, placeKeysOf(peer, {}, prefixes), slot);
}

void recordConnectionUnder(ConnectionTable &table, pid_t pid, const PeerAddress &peer, const PlaceKeys &keys,
                           int slot)
{
    LiveConnection live;
    live.pid = pid;
    live.address = peer.bytes;
    live.block = keys.block;
    live.network = keys.network;
    live.slot = slot;
    live.certificate = keys.certificate;
    table.push_back(std::move(live));
}

bool forgetConnection(ConnectionTable &table, pid_t pid)
{
    const auto found = std::find_if(table.begin(), table.end(),
                                    [pid](const LiveConnection &live) { return live.pid == pid; });
    if (found == table.end()) {
        return false;
    }
    // Order does not matter: the last entry takes the free place.
    *found = std::move(table.back());
    table.pop_back();
    return true;
}

void formatRefusal(Admission verdict, const PeerAddress &peer, const AdmissionLimits &limits,
                   char *line, std::size_t size, const PlacePrefixes &prefixes)
{
    formatRefusal(verdict, peer, placeKeysOf(peer, {}, prefixes), limits, line, size);
}

void formatRefusal(Admission verdict, const PeerAddress &peer, const PlaceKeys &keys, const AdmissionLimits &limits,
                   char *line, std::size_t size)
{
    if (size == 0) {
        return;
    }
    // A certificate's share is its own, wherever its connections come from.
    const std::string certificate = certificateText(keys.certificate);
    const char *const client = peer.text;
    const char *const named = certificate.c_str();
    const bool certified = !keys.certificate.empty();
    int length = 0;
    switch (verdict) {
    case Admission::AllConnectionsTaken:
        length = std::snprintf(line, size,
                               "server: busy: refused connection from %s%s: %d connections at once "
                               "(--max-connections)\n",
                               client, named, limits.maxConnections);
        break;
    case Admission::AddressHasItsShare:
        length = std::snprintf(line, size, "server: busy: refused connection from %s%s: %d connections %s (--max-per-address)\n",
                               client, named, limits.maxPerAddress,
                               certified ? "with this certificate" : "from this address");
        break;
    case Admission::NetworkHasItsShare: {
        const std::string network = certified ? std::string{"with this certificate"}
                                              : "from its network " + sourceBlockText(keys.network);
        length = std::snprintf(line, size, "server: busy: refused connection from %s%s: %d connections %s (--max-per-network)\n",
                               client, named, limits.maxPerNetwork, network.c_str());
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
