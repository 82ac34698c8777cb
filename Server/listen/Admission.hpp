// The listener's admission: who a connection comes from, and whether one
// more serving process may be started for it. The decision is pure, over a
// small table of the serving processes that are still alive; the accept
// loop applies it, keeps the table and tells a refused client why.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/PeerAddress.hpp"
#include "core/SourceBlock.hpp"
#include "core/SharedPages.hpp"

namespace server {

struct LiveConnection {
    pid_t pid = 0;
    std::array<unsigned char, 16> address{};
    // The source block its places are counted under, and the wider network
    // around that block.
    SourceBlock block;
    SourceBlock network;
    // Its entry on the listener's board of activity (ActivityBoard.hpp), -1
    // when it has none; and what the board said at the last look.
    int slot = -1;
    bool ready = false;    // it can be asked to end
    bool inUpload = false; // never asked to end
    std::int64_t lastActiveMs = 0;
    // Asked to end to make room: it no longer holds a place.
    bool ending = false;
    // The name of the certificate its places are counted under (a trusted
    // balancer verified it); empty for a client counted by its address.
    std::string certificate;
};

// The serving processes started and not yet seen to end.
using ConnectionTable = std::vector<LiveConnection, SharedPages<LiveConnection>>;

struct AdmissionLimits {
    int maxConnections = 0; // at once; 0: no limit
    int maxPerAddress = 0;  // at once from one source block; 0: no limit
    int maxPerNetwork = 0;  // at once from one network; 0: no limit
};

// How a peer's places are counted: under its block, and under the network
// around it. A network is never narrower than a block: where the operator
// gives it fewer bits than the block has, the block's bits count.
struct PlacePrefixes {
    SourcePrefix block;
    SourcePrefix network = kDefaultNetworkPrefix;
};

// What a connection's places are counted under: its block and its
// network, or, for a client whose certificate a trusted balancer verified,
// its certificate's name (one key for both: a client with a certificate is
// one source wherever it comes from, and never shares its count with an
// address).
struct PlaceKeys {
    SourceBlock block;
    SourceBlock network;
    std::string_view certificate; // empty: the address's block and network
};
PlaceKeys placeKeysOf(const PeerAddress &peer, std::string_view certificate, const PlacePrefixes &prefixes);

enum class Admission { Admit, AllConnectionsTaken, AddressHasItsShare, NetworkHasItsShare };

Admission decideAdmission(const ConnectionTable &table, const PeerAddress &peer,
                          const AdmissionLimits &limits);

// The same, with `waiting` more connections held by the listener while their
// PROXY header arrives (from a balancer it trusts): each holds a descriptor
// and is about to become a session, so each takes a place of the cap on all
// connections.
Admission decideAdmission(const ConnectionTable &table, std::size_t waiting, const PeerAddress &peer,
                          const AdmissionLimits &limits);
// The same, with the peer's places counted under `prefixes` (the forms
// above use the default ones). The cap on all is named first, then the
// block's, then the network's.
Admission decideAdmission(const ConnectionTable &table, std::size_t waiting, const PeerAddress &peer,
                          const AdmissionLimits &limits, const PlacePrefixes &prefixes);
// The same for a connection counted under `keys`.
Admission decideAdmission(const ConnectionTable &table, std::size_t waiting, const PlaceKeys &keys,
                          const AdmissionLimits &limits);

// Whether one more connection from a trusted balancer may wait for its
// header: only the cap on all connections can be judged before the header
// names its client (Admit or AllConnectionsTaken).
Admission decideWaiting(const ConnectionTable &table, std::size_t waiting, const AdmissionLimits &limits);

// The block a peer's places count under, and its network.
SourceBlock blockOf(const PeerAddress &peer, SourcePrefix prefix);
SourceBlock networkOf(const PeerAddress &peer, const PlacePrefixes &prefixes);

// Places still held: every connection not asked to end; and those of one
// block or network (a SourceBlock either way), compared with the entry's
// member `key` (&LiveConnection::block or &LiveConnection::network).
std::size_t placesHeld(const ConnectionTable &table);
using PlaceKey = SourceBlock LiveConnection::*;
std::size_t placesHeld(const ConnectionTable &table, PlaceKey key, const SourceBlock &group);

void recordConnection(ConnectionTable &table, pid_t pid, const PeerAddress &peer,
                      const PlacePrefixes &prefixes = {}, int slot = -1);
// The same, counted under `keys`.
void recordConnectionUnder(ConnectionTable &table, pid_t pid, const PeerAddress &peer, const PlaceKeys &keys,
                           int slot);
// False when the process was not in the table.
bool forgetConnection(ConnectionTable &table, pid_t pid);

// The listener's line for a refusal, naming the peer and the cap it met
// (and, for a network's cap, the network under `prefixes`); NUL-terminated,
// cut to the buffer.
void formatRefusal(Admission verdict, const PeerAddress &peer, const AdmissionLimits &limits,
                   char *line, std::size_t size, const PlacePrefixes &prefixes = {});
// The same for a peer counted under `keys`: a client with a certificate is
// named with it, and its share is the certificate's.
void formatRefusal(Admission verdict, const PeerAddress &peer, const PlaceKeys &keys, const AdmissionLimits &limits,
                   char *line, std::size_t size);

} // namespace server
