#include "listen/SourceLimit.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace server {
namespace {

bool blockBefore(const SourceBlock &a, const SourceBlock &b)
{
    const int order = std::memcmp(a.address, b.address, sizeof a.address);
    return order != 0 ? order < 0 : a.prefixLength < b.prefixLength;
}

} // namespace

std::optional<RoomToMake> connectionToEnd(const ConnectionTable &table, const SourceBlock &newcomer)
{
    // Sorted by block, each block's places lie side by side: one pass finds
    // the largest, without a count per pair (the table holds a thousand).
    std::vector<std::size_t> order;
    order.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i].ending) {
            order.push_back(i);
        }
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return blockBefore(table[a].block, table[b].block); });
    std::size_t newcomerPlaces = 0;
    std::size_t most = 0;
    std::optional<std::size_t> chosen;
    for (std::size_t start = 0; start < order.size();) {
        const SourceBlock &block = table[order[start]].block;
        std::size_t end = start;
        std::optional<std::size_t> quietest;
        for (; end < order.size() && table[order[end]].block == block; ++end) {
            const LiveConnection &live = table[order[end]];
            if (live.ready && !live.inUpload &&
                (!quietest || live.lastActiveMs < table[*quietest].lastActiveMs)) {
                quietest = order[end];
            }
        }
        const std::size_t places = end - start;
        if (block == newcomer) {
            newcomerPlaces = places;
        }
        if (places > most) {
            most = places;
            chosen = quietest;
        } else if (places == most && quietest &&
                   (!chosen || table[*quietest].lastActiveMs < table[*chosen].lastActiveMs)) {
            chosen = quietest;
        }
        start = end;
    }
    if (newcomerPlaces >= most || !chosen) {
        return std::nullopt;
    }
    return RoomToMake{*chosen, most};
}

void formatRoomMade(const LiveConnection &ended, std::size_t blockPlaces, std::int64_t quietMs,
                    const PeerAddress &newcomer, char *line, std::size_t size)
{
    if (size == 0) {
        return;
    }
    char endedText[INET6_ADDRSTRLEN] = "?";
    unsigned char address[16];
    std::memcpy(address, ended.address.data(), sizeof address);
    const bool ipv4 = isIpv4Mapped(address);
    (void)::inet_ntop(ipv4 ? AF_INET : AF_INET6, ended.address.data() + (ipv4 ? 12 : 0), endedText,
                      sizeof endedText);
    const std::string block = sourceBlockText(ended.block);
    const int length = std::snprintf(line, size,
                                     "server: made room: ended the connection from %s, quiet for %lld s, "
                                     "of %s holding %zu places, for a connection from %s\n",
                                     endedText, static_cast<long long>(std::max<std::int64_t>(quietMs, 0) / 1000),
                                     block.c_str(), blockPlaces, newcomer.text);
    if (length <= 0) {
        line[0] = '\0';
    } else if (static_cast<std::size_t>(length) >= size && size >= 2) {
        line[size - 2] = '\n';
    }
}

} // namespace server
