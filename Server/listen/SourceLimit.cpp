#include "listen/SourceLimit.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "log/LogText.hpp"

namespace server {
namespace {

bool blockBefore(const SourceBlock &a, const SourceBlock &b)
{
    const int order = std::memcmp(a.address, b.address, sizeof a.address);
    return order != 0 ? order < 0 : a.prefixLength < b.prefixLength;
}

} // namespace

LargestGroups largestGroups(const ConnectionTable &table, std::vector<std::size_t> entries, PlaceKey key)
{
    // Sorted by group, each group's places lie side by side: one pass finds
    // the largest, without a count per pair (the table holds a thousand).
    std::sort(entries.begin(), entries.end(),
              [&](std::size_t a, std::size_t b) { return blockBefore(table[a].*key, table[b].*key); });
    LargestGroups largest;
    for (std::size_t start = 0; start < entries.size();) {
        const SourceBlock &group = table[entries[start]].*key;
        std::size_t end = start;
        while (end < entries.size() && table[entries[end]].*key == group) {
            ++end;
        }
        const std::size_t places = end - start;
        if (places > largest.places) {
            largest.places = places;
            largest.entries.clear();
        }
        if (places == largest.places) {
            largest.entries.insert(largest.entries.end(), entries.begin() + static_cast<std::ptrdiff_t>(start),
                                   entries.begin() + static_cast<std::ptrdiff_t>(end));
        }
        start = end;
    }
    return largest;
}

bool mayYield(const LiveConnection &live, std::int64_t nowMs, std::int64_t yieldAfterMs)
{
    return live.ready && !live.inUpload && !live.ending && nowMs - live.lastActiveMs >= yieldAfterMs;
}

std::optional<std::size_t> quietestYielding(const ConnectionTable &table, const std::vector<std::size_t> &entries,
                                            std::int64_t nowMs, std::int64_t yieldAfterMs)
{
    std::optional<std::size_t> quietest;
    for (const std::size_t i : entries) {
        if (mayYield(table[i], nowMs, yieldAfterMs) &&
            (!quietest || table[i].lastActiveMs < table[*quietest].lastActiveMs)) {
            quietest = i;
        }
    }
    return quietest;
}

void formatRoomMade(const LiveConnection &ended, const RoomToMake &room, std::int64_t quietMs,
                    const PeerAddress &newcomer, char *line, std::size_t size, std::string_view newcomerCertificate)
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
    const bool certified = !ended.certificate.empty();
    const std::string block = certified ? certificateSource(ended.certificate) : sourceBlockText(ended.block);
    const std::string network = certified ? block : sourceBlockText(ended.network);
    const int length = std::snprintf(line, size,
                                     "server: made room: ended the connection from %s%s, quiet for %lld s, "
                                     "of %s holding %zu places in %s holding %zu, for a connection from %s%s\n",
                                     endedText, certificateText(ended.certificate).c_str(),
                                     static_cast<long long>(std::max<std::int64_t>(quietMs, 0) / 1000),
                                     block.c_str(), room.blockPlaces, network.c_str(), room.networkPlaces,
                                     newcomer.text, certificateText(newcomerCertificate).c_str());
    if (length <= 0) {
        line[0] = '\0';
    } else if (static_cast<std::size_t>(length) >= size && size >= 2) {
        line[size - 2] = '\n';
    }
}

} // namespace server
