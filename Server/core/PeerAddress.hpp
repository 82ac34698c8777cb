// Who a connection comes from, as every part of the server keys and logs it.
#pragma once

#include <array>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace server {

// A peer's address in IPv6 form (an IPv4 peer as ::ffff:a.b.c.d, as an IPv6
// socket that also accepts IPv4 reports it), so that one peer counts as one
// address whichever socket it came through, and its text as the log shows
// it: an IPv4 peer always in dotted form.
struct PeerAddress {
    std::array<unsigned char, 16> bytes{};
    char text[INET6_ADDRSTRLEN] = {};
    // Its port, as the log shows it beside the address.
    std::uint16_t port = 0;
};

// The address part of a socket address: the IPv4 address for AF_INET, the
// IPv6 address for any other family.
void *get_in_addr(struct sockaddr *sa);

// False when the address is of neither family (nothing is then filled in).
bool peerAddressOf(const struct sockaddr_storage &their_addr, PeerAddress &peer);

} // namespace server
