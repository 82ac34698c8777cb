// The server's command line: every operator option with its default and the
// reason for it, in one place. Parsing is pure (argv in, a plain struct or a
// message out), so main decides what to print and how to end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SourceBlock.hpp"

namespace server {

// An address range the operator trusts, kept in IPv6 form: an IPv4 range
// a.b.c.d/n is held as ::ffff:a.b.c.d/(96 + n), the form an IPv6 socket
// that also accepts IPv4 reports its peers in.
struct Network {
    unsigned char address[16] = {};
    unsigned prefixLength = 128;
};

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
    // After an upload's first 30 seconds its data must keep at least this
    // average rate, in bytes per second.
    std::int64_t minUploadRate = 1024;
    // Balancers whose connections begin with a PROXY protocol header; empty:
    // no connection is expected to carry one.
    std::vector<Network> proxyProtocolFrom;
    // The most a version 2 PROXY header may carry after its 16-byte block;
    // HAProxy's own are a few hundred bytes.
    int proxyHeaderMax = 4096;
    // The TCP port of the balancer's agent check (AgentCheck.hpp); 0: none.
    int agentPort = 0;
    // Whether every line of the log begins with its time. A journal stamps
    // lines itself; a file or a terminal does not.
    bool logTimestamps = false;
};

enum class OptionsAction { Serve, Help, Version, Fail };

struct ParsedOptions {
    OptionsAction action = OptionsAction::Serve;
    ServerOptions options;
    // Why the command line was refused (action Fail).
    std::string error;
};

// GNU long options; 0 means "no limit" for each of the limits.
ParsedOptions parseOptions(int argc, char *const argv[]);

// "ADDRESS[/PREFIX][,...]" with IPv4 and IPv6 addresses; false on anything
// else, leaving `networks` unspecified.
bool parseNetworks(const std::string &list, std::vector<Network> &networks);

// True when the address (16 bytes, IPv6 or IPv4-mapped form) lies in one of
// the networks.
bool inNetworks(const unsigned char (&address)[16], const std::vector<Network> &networks);

// The usage text, naming the program as it was called.
std::string usageText(const char *program);

// What a refused command line prints: one line, the reason and where the
// options are listed. Under a service manager each failed start is one
// journal line, not a page of usage; the reason's bytes are escaped so that
// an argument cannot break the line.
std::string refusalLine(const char *program, std::string_view reason);

} // namespace server
