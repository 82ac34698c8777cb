// Every operator setting of the server with its default and the reason for
// it, in one plain struct: the command line (Options.hpp) fills it, and each
// part of the server is handed it, or the few fields it needs.
#pragma once

#include <cstddef>

#include <cstdint>
#include <vector>

#include "core/Network.hpp"
#include "core/SourceBlock.hpp"

namespace server {

struct ServerOptions {
    // A connection that sends nothing for this long outside an upload gets
    // the final "RST" and is closed. Interactive users type far faster.
    int idleTimeoutSeconds = 300;
    // Connections served at once, and from one address at once. Many honest
    // users may share one address behind a NAT.
    int maxConnections = 1024;
    int maxPerAddress = 128;
    // What counts as one source for the limits: an IPv4 address, and an
    // IPv6 /64 (one ordinary host has a whole /64 to itself).
    SourcePrefix sourcePrefix;
    // The wider block around a source, one network: an IPv4 /24, and an
    // IPv6 /48 (what a provider hands one customer, a few thousand /64s),
    // and the places one network may hold at once. A quarter of all, so
    // that one customer's many hosts never hold the server.
    SourcePrefix networkPrefix = kDefaultNetworkPrefix;
    int maxPerNetwork = 256;
    // A full server ends a connection for a newcomer only once it has been
    // quiet (no line, no byte of an upload) this long: an honest user who
    // is typing, or reading what came back, is never cut.
    int yieldAfterSeconds = 60;
    // After an upload's first 30 seconds its data must keep at least this
    // average rate, in bytes per second.
    std::int64_t minUploadRate = 1024;
    // The addresses the server listens on when it opens the service port
    // itself; empty: every address of both families. One host that runs its
    // balancer in front of it names the loopback address alone.
    std::vector<ListenAddress> listen;
    // Balancers whose connections begin with a PROXY protocol header; empty:
    // no connection is expected to carry one.
    std::vector<Network> proxyProtocolFrom;
    // The most a version 2 PROXY header may carry after its 16-byte block;
    // HAProxy's own are a few hundred bytes.
    int proxyHeaderMax = 4096;
    // Only clients whose certificate a trusted balancer verified are served
    // (the balancer's header says so); every other connection is closed
    // unserved. Off: the balancer's word on TLS only names the client.
    bool requireClientCertificate = false;
    // The TCP port of the balancer's agent check (agent/AgentCheck.hpp); 0:
    // none.
    int agentPort = 0;
    // Whether every line of the log begins with its time. A journal stamps
    // lines itself; a file or a terminal does not.
    bool logTimestamps = false;
    // What the whole log may take in a minute, whatever the number of
    // clients (log/LogBudget.hpp); each source block keeps its own share
    // within it.
    std::size_t logBudgetBytes = std::size_t{8} * 1024 * 1024;
};

} // namespace server
