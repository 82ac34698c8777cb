// Address ranges an operator names (the balancers a server trusts): their
// text form, and whether an address lies in one. Pure.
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

} // namespace server
