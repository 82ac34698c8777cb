// Places per network: the cap on one network, and which connection a full
// server ends for a newcomer when a network of many blocks holds places,
// as a provider's /48 of a few thousand /64s can.
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "listen/Admission.hpp"
#include "listen/NetworkLimit.hpp"

using server::Admission;
using server::AdmissionLimits;
using server::ConnectionTable;
using server::PeerAddress;
using server::PlacePrefixes;

namespace {

constexpr std::int64_t kNow = 10'000'000;
constexpr std::int64_t kYieldAfter = 60'000;
// Quiet long enough to yield, and not.
constexpr std::int64_t kLong = 100'000;
constexpr std::int64_t kShort = 2'000;

PeerAddress peer(const std::string &text)
{
    struct sockaddr_storage storage{};
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
    in6->sin6_family = AF_INET6;
    const std::string full = text.find(':') == std::string::npos ? "::ffff:" + text : text;
    EXPECT_EQ(::inet_pton(AF_INET6, full.c_str(), &in6->sin6_addr), 1) << text;
    PeerAddress address;
    EXPECT_TRUE(server::peerAddressOf(storage, address));
    return address;
}

struct Held {
    std::string address;
    std::int64_t quietMs = kLong;
    bool inUpload = false;
};

ConnectionTable tableOf(const std::vector<Held> &held, const PlacePrefixes &prefixes = {})
{
    ConnectionTable table;
    for (const Held &h : held) {
        server::recordConnection(table, static_cast<pid_t>(100 + table.size()), peer(h.address), prefixes,
                                 static_cast<int>(table.size()));
        table.back().ready = true;
        table.back().inUpload = h.inUpload;
        table.back().lastActiveMs = kNow - h.quietMs;
    }
    return table;
}

// Twenty people behind one NAT address, all quiet for long.
std::vector<Held> natOf(std::size_t people)
{
    return std::vector<Held>(people, Held{"192.0.2.1", 30 * kLong});
}

// One connection from each of `count` fresh /64s of one /48, quiet `quietMs`.
std::vector<Held> freshBlocks(std::size_t count, std::int64_t quietMs, const std::string &network = "2001:db8:1")
{
    std::vector<Held> held;
    for (std::size_t i = 1; i <= count; ++i) {
        held.push_back({network + ":" + std::to_string(i) + "::1", quietMs});
    }
    return held;
}

std::vector<Held> joined(std::vector<Held> a, const std::vector<Held> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(NetworkLimit, AFullServerMakesRoomFromTheLargestNetworkThenItsLargestBlock)
{
    const struct {
        const char *name;
        std::vector<Held> held;
        std::string newcomer;
        // The address of the connection ended; empty: nobody, the newcomer
        // is refused.
        std::string ended;
        AdmissionLimits limits;
    } cases[] = {
        // The fault as seen: each /64 holds one place, a NAT address twenty;
        // by blocks alone the NAT would give way to every fresh /64.
        {"a network of many busy blocks: the quiet NAT is not cut",
         joined(natOf(20), freshBlocks(30, kShort)), "2001:db8:1:99::1", "", {}},
        {"nor for a newcomer of another network", joined(natOf(20), freshBlocks(30, kShort)), "203.0.113.5", "",
         {}},
        {"the network's own quiet one yields, never the NAT",
         joined(natOf(20), joined(freshBlocks(29, kShort), {{"2001:db8:1:77::1", kLong}})), "203.0.113.5",
         "2001:db8:1:77::1", {}},
        {"a fresh block of the largest network gets room in it",
         joined(natOf(20), joined(freshBlocks(29, kShort), {{"2001:db8:1:77::1", kLong}})), "2001:db8:1:99::1",
         "2001:db8:1:77::1", {}},
        // Within the network, the block holding the most goes first, even
        // when a smaller one has been quiet for longer.
        {"the network's largest block yields first",
         {{"2001:db8:1:1::1", kLong}, {"2001:db8:1:1::2", kLong + 5}, {"2001:db8:1:2::1", 9 * kLong},
          {"198.51.100.1", 9 * kLong}},
         "203.0.113.5", "2001:db8:1:1::2", {}},
        {"its largest block all busy: nobody, not its smaller one",
         {{"2001:db8:1:1::1", kShort}, {"2001:db8:1:1::2", kShort}, {"2001:db8:1:2::1", 9 * kLong},
          {"198.51.100.1", 9 * kLong}},
         "203.0.113.5", "", {}},
        {"a newcomer of the largest network's largest block: nobody",
         {{"2001:db8:1:1::1", kLong}, {"2001:db8:1:1::2", kLong}, {"2001:db8:1:2::1", kLong}},
         "2001:db8:1:1::9", "", {}},
        // A network no larger than the largest never takes from another.
        {"networks of equal size: only within the newcomer's own",
         {{"2001:db8:1:1::1", kLong + 1}, {"2001:db8:1:2::1", kLong}, {"2001:db8:2:1::1", 9 * kLong},
          {"2001:db8:2:1::2", 9 * kLong}},
         "2001:db8:1:3::1", "2001:db8:1:1::1", {}},
        {"networks of equal size, the newcomer's block its largest: nobody",
         {{"2001:db8:1:1::1", kLong}, {"2001:db8:1:2::1", kLong}, {"2001:db8:2:1::1", 9 * kLong},
          {"2001:db8:2:1::2", 9 * kLong}},
         "2001:db8:2:1::3", "", {}},
        {"a newcomer of a third network: the largest block of either",
         {{"2001:db8:1:1::1", kLong}, {"2001:db8:1:2::1", kLong}, {"2001:db8:2:1::1", 9 * kLong},
          {"2001:db8:2:1::2", 8 * kLong}},
         "203.0.113.5", "2001:db8:2:1::1", {}},
        // IPv4 networks are /24s: four addresses of one outweigh one address
        // of three places.
        {"an IPv4 /24 of many addresses yields first",
         {{"192.0.2.1", kLong}, {"192.0.2.2", kLong + 1}, {"192.0.2.3", kLong}, {"192.0.2.4", kLong},
          {"198.51.100.7", 9 * kLong}, {"198.51.100.7", 9 * kLong}, {"198.51.100.7", 9 * kLong}},
         "203.0.113.5", "192.0.2.2", {}},
        {"in an upload, however quiet: the next",
         {{"2001:db8:1:1::1", 9 * kLong, true}, {"2001:db8:1:2::1", kLong}, {"198.51.100.7", 9 * kLong}},
         "203.0.113.5", "2001:db8:1:2::1", {}},
        // A newcomer who would be refused its share gets nobody ended.
        {"the newcomer's network at its cap",
         {{"2001:db8:1:1::1", kLong}, {"2001:db8:1:2::1", kLong}, {"2001:db8:1:3::1", kLong}},
         "2001:db8:1:9::1", "", {0, 0, 3}},
        {"the newcomer's block at its cap",
         {{"2001:db8:1:1::1", kLong}, {"2001:db8:1:1::2", kLong}, {"2001:db8:1:2::1", kLong},
          {"2001:db8:1:2::2", kLong}, {"2001:db8:1:2::3", kLong}},
         "2001:db8:1:1::9", "", {0, 2, 0}},
        {"below both caps",
         {{"2001:db8:1:1::1", kLong}, {"2001:db8:1:1::2", kLong}, {"2001:db8:1:2::1", kLong},
          {"2001:db8:1:2::2", kLong + 1}, {"2001:db8:1:2::3", kLong}},
         "2001:db8:1:1::9", "2001:db8:1:2::2", {0, 3, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionTable table = tableOf(c.held);
        const PeerAddress newcomer = peer(c.newcomer);
        const auto room = server::connectionToEnd(table, server::blockOf(newcomer, {}),
                                                  server::networkOf(newcomer, {}), kNow,
                                                  server::YieldRules{c.limits, kYieldAfter});
        ASSERT_EQ(room.has_value(), !c.ended.empty());
        if (room) {
            EXPECT_STREQ(peer(c.held[room->index].address).text, peer(c.ended).text);
            EXPECT_EQ(room->networkPlaces,
                      server::placesHeld(table, &server::LiveConnection::network, table[room->index].network));
            EXPECT_EQ(room->blockPlaces,
                      server::placesHeld(table, &server::LiveConnection::block, table[room->index].block));
        }
    }
}

TEST(NetworkLimit, TheCapOnOneNetworkCountsEveryBlockOfIt)
{
    const AdmissionLimits limits{0, 2, 3};
    const ConnectionTable table =
        tableOf({{"2001:db8:1:1::1"}, {"2001:db8:1:2::1"}, {"2001:db8:1:3::1"}, {"192.0.2.1"}, {"192.0.2.2"}});
    const struct {
        const char *newcomer;
        Admission verdict;
    } cases[] = {
        {"2001:db8:1:4::1", Admission::NetworkHasItsShare}, // a fresh /64 of the /48
        {"2001:db8:1:ffff::1", Admission::NetworkHasItsShare},
        {"2001:db8:2::1", Admission::Admit}, // another /48
        {"192.0.2.3", Admission::Admit},     // two of the /24's three
        {"192.0.3.1", Admission::Admit},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.newcomer);
        EXPECT_EQ(server::decideAdmission(table, 0, peer(c.newcomer), limits, {}), c.verdict);
    }
    // The block's cap is named before the network's, the cap on all first.
    const ConnectionTable both = tableOf({{"2001:db8:1:1::1"}, {"2001:db8:1:1::2"}, {"2001:db8:1:2::1"}});
    EXPECT_EQ(server::decideAdmission(both, 0, peer("2001:db8:1:1::3"), limits, {}), Admission::AddressHasItsShare);
    EXPECT_EQ(server::decideAdmission(both, 0, peer("2001:db8:1:1::3"), AdmissionLimits{3, 2, 3}, {}),
              Admission::AllConnectionsTaken);
    // 0 turns the cap off.
    EXPECT_EQ(server::decideAdmission(table, 0, peer("2001:db8:1:4::1"), AdmissionLimits{0, 2, 0}, {}),
              Admission::Admit);
}

TEST(NetworkLimit, ANetworkIsNamedByItsPrefixAndIsNeverNarrowerThanABlock)
{
    const struct {
        const char *address;
        PlacePrefixes prefixes;
        const char *network;
    } cases[] = {
        {"2001:db8:1:2::3", {}, "2001:db8:1::/48"},
        {"192.0.2.77", {}, "192.0.2.0/24"},
        {"2001:db8:1:2::3", {{32, 64}, {16, 32}}, "2001:db8::/32"},
        {"192.0.2.77", {{32, 64}, {16, 32}}, "192.0.0.0/16"},
        // Asked narrower than the block: the block's bits.
        {"2001:db8:ab12::3", {{24, 40}, {32, 64}}, "2001:db8:ab00::/40"},
        {"192.0.2.77", {{16, 40}, {24, 48}}, "192.0.0.0/16"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(server::sourceBlockText(server::networkOf(peer(c.address), c.prefixes)), c.network);
    }
}

TEST(NetworkLimit, TheRefusalNamesTheNetworkAndItsCap)
{
    char line[256];
    server::formatRefusal(Admission::NetworkHasItsShare, peer("2001:db8:1:5::1"), AdmissionLimits{1024, 128, 256},
                          line, sizeof line);
    EXPECT_STREQ(line, "server: busy: refused connection from 2001:db8:1:5::1: 256 connections from its network "
                       "2001:db8:1::/48 (--max-per-network)\n");
    server::formatRefusal(Admission::NetworkHasItsShare, peer("192.0.2.9"), AdmissionLimits{0, 0, 4}, line,
                          sizeof line, PlacePrefixes{{32, 64}, {16, 48}});
    EXPECT_STREQ(line, "server: busy: refused connection from 192.0.2.9: 4 connections from its network "
                       "192.0.0.0/16 (--max-per-network)\n");
}

} // namespace
