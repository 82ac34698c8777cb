// Addresses an operator names: ranges (the balancers a server trusts), their
// text form and whether an address lies in one; and the addresses the
// server listens on. Pure.
#pragma once

#include <string>
#include <vector>

namespace server {

// An address range, kept in IPv6 form: an IPv4 range a.b.c.d/n is held as
// ::ffff:a.b.c.d/(96 + n), the form an IPv6 socket that also accepts IPv4
// reports its peers in.
struct Network {
    unsigned char address[16] = {};
    unsigned prefixLength = 128;
};

// "ADDRESS[/PREFIX][,...]" with IPv4 and IPv6 addresses; false on anything
// else, leaving `networks` unspecified.
bool parseNetworks(const std::string &list, std::vector<Network> &networks);

// True when the address (16 bytes, IPv6 or IPv4-mapped form) lies in one of
// the networks.
bool inNetworks(const unsigned char (&address)[16], const std::vector<Network> &networks);

// One address the server listens on (--listen): a single IPv4 or IPv6
// address, never a range.
struct ListenAddress {
    bool ipv6 = false;
    // IPv4: its 4 bytes first; IPv6: all 16.
    unsigned char address[16] = {};
    // As the operator wrote it (brackets left off), for the line that says
    // it could not be bound.
    std::string text;
};

// "ADDRESS[,ADDRESS]..." with IPv4 and IPv6 addresses, an IPv6 one bracketed
// or not; false on anything else, and on an address named twice (its second
// socket could never bind), leaving `addresses` unspecified.
bool parseListenAddresses(const std::string &list, std::vector<ListenAddress> &addresses);

} // namespace server
