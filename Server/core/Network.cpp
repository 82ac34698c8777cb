#include "core/Network.hpp"

#include <cstring>
#include <string_view>

#include <arpa/inet.h>

#include "core/SourceBlock.hpp"

namespace server {
namespace {

bool parseNetwork(std::string_view item, Network &network)
{
    const std::size_t slash = item.find('/');
    const std::string address{item.substr(0, slash)};
    const std::string_view prefix =
        slash == std::string_view::npos ? std::string_view{} : item.substr(slash + 1);
    unsigned char ipv4[4] = {};
    if (::inet_pton(AF_INET, address.c_str(), ipv4) == 1) {
        std::memset(network.address, 0, sizeof network.address);
        network.address[10] = 0xFF;
        network.address[11] = 0xFF;
        std::memcpy(network.address + 12, ipv4, sizeof ipv4);
        unsigned length = 32;
        if (slash != std::string_view::npos && !parsePrefixLength(prefix, 32, length)) {
            return false;
        }
        network.prefixLength = 96 + length;
        return true;
    }
    if (::inet_pton(AF_INET6, address.c_str(), network.address) == 1) {
        unsigned length = 128;
        if (slash != std::string_view::npos && !parsePrefixLength(prefix, 128, length)) {
            return false;
        }
        network.prefixLength = length;
        return true;
    }
    return false;
}

} // namespace

bool parseNetworks(const std::string &list, std::vector<Network> &networks)
{
    networks.clear();
    std::string_view rest{list};
    for (;;) {
        const std::size_t comma = rest.find(',');
        Network network;
        if (!parseNetwork(rest.substr(0, comma), network)) {
            return false;
        }
        networks.push_back(network);
        if (comma == std::string_view::npos) {
            return true;
        }
        rest.remove_prefix(comma + 1);
    }
}

bool inNetworks(const unsigned char (&address)[16], const std::vector<Network> &networks)
{
    for (const Network &network : networks) {
        const unsigned whole = network.prefixLength / 8;
        const unsigned bits = network.prefixLength % 8;
        if (std::memcmp(address, network.address, whole) != 0) {
            continue;
        }
        if (bits == 0) {
            return true;
        }
        const auto mask = static_cast<unsigned char>(0xFFU << (8 - bits));
        if ((address[whole] & mask) == (network.address[whole] & mask)) {
            return true;
        }
    }
    return false;
}

} // namespace server
