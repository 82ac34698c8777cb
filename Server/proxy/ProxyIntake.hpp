// Connections from the balancers the operator trusts (--proxy-protocol-from),
// held by the listener from their accept until their PROXY header is in.
// Such a connection begins with a header that names the client behind the
// balancer; it is read exactly, never a byte past it, bounded in size (the
// protocol's maxima) and in time, and only then is the connection admitted
// and served as the client's. Nothing here waits: the listener polls these
// connections beside its listening sockets and hands over the readable ones,
// so a balancer slow with one header holds up no other connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include <poll.h>

#include "Wire.hpp"
#include "core/PeerAddress.hpp"
#include "core/ServerOptions.hpp"
#include "core/SharedPages.hpp"
#include "proxy/ProxyReader.hpp"

namespace server {

// From its accept, a connection has this long for its whole header. A
// balancer sends it at once, with the connection; only a broken or hostile
// one trickles it.
inline constexpr int kProxyHeaderTimeoutSeconds = 10;

using IntakeClock = std::chrono::steady_clock;

struct WaitingConnection {
    wire::Fd sock;
    PeerAddress balancer;
    IntakeClock::time_point deadline;
    // What has arrived of the header; never a byte of the client's.
    ProxyHeaderReader header;
};

struct ProxyIntake {
    std::vector<WaitingConnection> waiting;
    // A connection whose descriptor is this high does not wait: the listener
    // keeps some below its limit for accepting and for refusing.
    int highestWaitingDescriptor = 0;
    // The operator's cap on a version 2 header (--proxy-header-max).
    std::size_t headerMax = kDefaultProxyHeaderMax;
};

// A connection whose header is in, to be admitted and served as coming from
// `client`: the address the header carries, or the balancer's own when it
// carries none that can be used (version 1 UNKNOWN, version 2 UNSPEC).
struct ProxiedConnection {
    wire::Fd sock;
    PeerAddress client;
    // False for the balancer's own health check (LOCAL): it is served, with
    // the greeting, but announces no connection.
    bool announce = true;
    // What the balancer said of the client's TLS and certificate; nothing
    // reported when it terminated no TLS or sent no SSL TLV.
    ClientTls tls;
    // The balancer's end of the relayed connection, as the log names it.
    PeerAddress balancer;
};

// No balancer trusted: an intake that never holds anything, and no system
// call made. Otherwise it notes the listener's descriptor limit.
ProxyIntake openProxyIntake(const ServerOptions &options);

// True when the peer is one of the balancers the operator named.
bool fromTrustedBalancer(const PeerAddress &peer, const ServerOptions &options);

// False, with the reason in the log, when the listener has no descriptor to
// spare for one more waiting connection; the caller then tells the client it
// is busy and closes it.
bool roomToWait(const ProxyIntake &intake, const wire::Fd &sock, const PeerAddress &balancer);

// Holds the connection until its header is in.
void startWaiting(ProxyIntake &intake, wire::Fd sock, const PeerAddress &balancer);

// One poll entry per waiting connection, appended in the intake's order.
void watchWaiting(const ProxyIntake &intake, PollList &watched);

// The poll's wait: -1 (none) when no connection waits, otherwise the
// milliseconds to the nearest deadline, rounded up.
int millisecondsToNextDeadline(const ProxyIntake &intake);

// After the poll, with the entries watchWaiting appended: takes what each
// readable connection has sent of its header, drops with one log line each
// one whose header is malformed, cut off by a close or a failed read, or not
// complete by its deadline, and returns those whose header is complete, the
// client's own bytes still unread behind it.
std::vector<ProxiedConnection> takeHeaders(ProxyIntake &intake, const struct pollfd *polled);

// In a serving process: the connections still waiting are the listener's.
void leaveWaitingConnections(ProxyIntake &intake);

} // namespace server
