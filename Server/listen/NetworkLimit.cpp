#include "listen/NetworkLimit.hpp"

#include <algorithm>
#include <vector>

namespace server {
namespace {

bool atShare(std::size_t places, int cap) { return cap > 0 && places >= static_cast<std::size_t>(cap); }

} // namespace

std::optional<RoomToMake> connectionToEnd(const ConnectionTable &table, const SourceBlock &block,
                                          const SourceBlock &network, std::int64_t nowMs, const YieldRules &rules)
{
    const std::size_t newcomerBlock = placesHeld(table, &LiveConnection::block, block);
    const std::size_t newcomerNetwork = placesHeld(table, &LiveConnection::network, network);
    if (atShare(newcomerBlock, rules.limits.maxPerAddress) || atShare(newcomerNetwork, rules.limits.maxPerNetwork)) {
        return std::nullopt;
    }
    std::vector<std::size_t> holding;
    holding.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i].ending) {
            holding.push_back(i);
        }
    }
    const LargestGroups networks = largestGroups(table, std::move(holding), &LiveConnection::network);
    if (networks.places == 0) {
        return std::nullopt;
    }
    std::vector<std::size_t> yielding = networks.entries;
    if (newcomerNetwork == networks.places) {
        // Of a largest network itself: room only within it, for a smaller
        // block than its largest.
        std::erase_if(yielding, [&](std::size_t i) { return table[i].network != network; });
    }
    const LargestGroups blocks = largestGroups(table, std::move(yielding), &LiveConnection::block);
    if (newcomerNetwork == networks.places && newcomerBlock >= blocks.places) {
        return std::nullopt;
    }
    const std::optional<std::size_t> chosen = quietestYielding(table, blocks.entries, nowMs, rules.yieldAfterMs);
    if (!chosen) {
        return std::nullopt;
    }
    return RoomToMake{*chosen, blocks.places, networks.places};
}

bool anyMayYield(const ConnectionTable &table, std::int64_t nowMs, std::int64_t yieldAfterMs)
{
    return std::any_of(table.begin(), table.end(),
                       [&](const LiveConnection &live) { return mayYield(live, nowMs, yieldAfterMs); });
}

} // namespace server
