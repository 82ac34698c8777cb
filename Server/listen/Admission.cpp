#include "listen/Admission.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace server {
namespace {

int countFrom(const ConnectionTable &table, const SourceBlock &block)
{
    return static_cast<int>(std::count_if(table.begin(), table.end(), [&](const LiveConnection &live) {
        return !live.ending && live.block == block;
    }));
}

} // namespace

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

std::size_t placesHeld(const ConnectionTable &table)
{
    return static_cast<std::size_t>(
        std::count_if(table.begin(), table.end(), [](const LiveConnection &live) { return !live.ending; }));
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
    return decideAdmission(table, waiting, peer, limits, SourcePrefix{});
}

Admission decideAdmission(const ConnectionTable &table, std::size_t waiting, const PeerAddress &peer,
                          const AdmissionLimits &limits, SourcePrefix prefix)
{
    if (decideWaiting(table, waiting, limits) != Admission::Admit) {
        return Admission::AllConnectionsTaken;
    }
    if (limits.maxPerAddress > 0 && countFrom(table, blockOf(peer, prefix)) >= limits.maxPerAddress) {
        return Admission::AddressHasItsShare;
    }
    return Admission::Admit;
}

void recordConnection(ConnectionTable &table, pid_t pid, const PeerAddress &peer, SourcePrefix prefix,
                      int slot)
{
    LiveConnection live;
    live.pid = pid;
    live.address = peer.bytes;
    live.block = blockOf(peer, prefix);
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
                   char *line, std::size_t size)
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
