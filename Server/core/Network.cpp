#include "core/Network.hpp"

#include <cstring>
#include <string_view>

#include <arpa/inet.h>

#include "core/SourceBlock.hpp"

namespace server {
namespace {

// Calls `take` on each item of a comma-separated list, in order, until it
// returns false; false then, true when every item was taken.
template <typename Take>
bool eachItem(std::string_view list, Take take)
{
    for (;;) {
        const std::size_t comma = list.find(',');
        if (!take(list.substr(0, comma))) {
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        list.remove_prefix(comma + 1);
    }
}

bool parseListenAddress(std::string_view item, ListenAddress &listen)
{
    if (item.size() >= 2 && item.front() == '[' && item.back() == ']') {
        item = item.substr(1, item.size() - 2);
        listen.ipv6 = true;
    }
    listen.text.assign(item);
    if (!listen.ipv6 && ::inet_pton(AF_INET, listen.text.c_str(), listen.address) == 1) {
        return true;
    }
    listen.ipv6 = true;
    return ::inet_pton(AF_INET6, listen.text.c_str(), listen.address) == 1;
}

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
    return eachItem(list, [&networks](std::string_view item) {
        Network network;
        if (!parseNetwork(item, network)) {
            return false;
        }
        networks.push_back(network);
        return true;
    });
}

bool parseListenAddresses(const std::string &list, std::vector<ListenAddress> &addresses)
{
    addresses.clear();
    return eachItem(list, [&addresses](std::string_view item) {
        ListenAddress listen;
        if (!parseListenAddress(item, listen)) {
            return false;
        }
        for (const ListenAddress &earlier : addresses) {
            if (earlier.ipv6 == listen.ipv6 && std::memcmp(earlier.address, listen.address, sizeof listen.address) == 0) {
                return false;
            }
        }
        addresses.push_back(listen);
        return true;
    });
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
