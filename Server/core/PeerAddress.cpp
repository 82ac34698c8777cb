#include "core/PeerAddress.hpp"

#include <cstring>

#include <arpa/inet.h>

#include "core/SourceBlock.hpp"

namespace server {

void *get_in_addr(struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        return &reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr;
    }
    return &reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_addr;
}

bool peerAddressOf(const struct sockaddr_storage &their_addr, PeerAddress &peer)
{
    struct sockaddr_storage copy = their_addr;
    auto *sa = reinterpret_cast<struct sockaddr *>(&copy);
    unsigned char address[16] = {};
    if (sa->sa_family == AF_INET) {
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(address + 12, get_in_addr(sa), 4);
        peer.port = ntohs(reinterpret_cast<struct sockaddr_in *>(sa)->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        std::memcpy(address, get_in_addr(sa), sizeof address);
        peer.port = ntohs(reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_port);
    } else {
        return false;
    }
    std::memcpy(peer.bytes.data(), address, sizeof address);
    // An IPv4 client of an IPv6 socket is logged as the IPv4 client it is.
    const bool ipv4 = isIpv4Mapped(address);
    const int family = ipv4 ? AF_INET : AF_INET6;
    const void *part = ipv4 ? static_cast<const void *>(address + 12) : static_cast<const void *>(address);
    if (::inet_ntop(family, part, peer.text, sizeof peer.text) == nullptr) {
        peer.text[0] = '\0';
    }
    return true;
}

} // namespace server
