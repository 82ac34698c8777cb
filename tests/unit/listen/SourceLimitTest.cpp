// Places per source block: the count the caps use, which connection a full
// server ends for a newcomer, and how long it must have been quiet.
#include <cstring>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "listen/Admission.hpp"
#include "listen/NetworkLimit.hpp"
#include "listen/SourceLimit.hpp"

using server::Admission;
using server::AdmissionLimits;
using server::ConnectionTable;
using server::PeerAddress;
using server::PlacePrefixes;
using server::SourcePrefix;

namespace {

PeerAddress peer(const char *text)
{
    struct sockaddr_storage storage{};
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
    in6->sin6_family = AF_INET6;
    std::string full{text};
    if (full.find(':') == std::string::npos) {
        full = "::ffff:" + full;
    }
    EXPECT_EQ(::inet_pton(AF_INET6, full.c_str(), &in6->sin6_addr), 1) << text;
    PeerAddress address;
    EXPECT_TRUE(server::peerAddressOf(storage, address));
    return address;
}

// A connection on the table as the board last showed it: ready and idle,
// last active at `lastActiveMs`.
void add(ConnectionTable &table, const char *address, std::int64_t lastActiveMs, bool inUpload = false,
         const PlacePrefixes &prefixes = {})
{
    server::recordConnection(table, static_cast<pid_t>(100 + table.size()), peer(address), prefixes,
                             static_cast<int>(table.size()));
    table.back().ready = true;
    table.back().inUpload = inUpload;
    table.back().lastActiveMs = lastActiveMs;
}

// The connection a full server ends for a newcomer from `address`, judged
// at `nowMs` with no cap on shares.
std::optional<server::RoomToMake> roomFor(const ConnectionTable &table, const char *address,
                                          std::int64_t nowMs = 1'000'000, std::int64_t yieldAfterMs = 0)
{
    const PeerAddress newcomer = peer(address);
    return server::connectionToEnd(table, server::blockOf(newcomer, {}), server::networkOf(newcomer, {}), nowMs,
                                   server::YieldRules{{}, yieldAfterMs});
}

TEST(SourceLimit, TheCapOnOneSourceCountsEveryAddressOfItsBlock)
{
    const AdmissionLimits limits{0, 2};
    ConnectionTable table;
    add(table, "2001:db8:1::1", 0);
    add(table, "2001:db8:1::2", 0);
    // Another address of the same /64 meets the cap; another /64 and an
    // IPv4 address do not.
    EXPECT_EQ(server::decideAdmission(table, 0, peer("2001:db8:1::ffff"), limits, {}),
              Admission::AddressHasItsShare);
    EXPECT_EQ(server::decideAdmission(table, 0, peer("2001:db8:2::1"), limits, {}), Admission::Admit);
    EXPECT_EQ(server::decideAdmission(table, 0, peer("192.0.2.1"), limits, {}), Admission::Admit);
    // With a /128 for IPv6 each address is its own block again.
    ConnectionTable exact;
    const PlacePrefixes eachAddress{{32, 128}};
    add(exact, "2001:db8:1::1", 0, false, eachAddress);
    add(exact, "2001:db8:1::2", 0, false, eachAddress);
    EXPECT_EQ(server::decideAdmission(exact, 0, peer("2001:db8:1::3"), limits, eachAddress), Admission::Admit);
    // IPv4 addresses group under a shorter prefix.
    ConnectionTable ipv4;
    const PlacePrefixes wide{{24, 64}};
    add(ipv4, "192.0.2.1", 0, false, wide);
    add(ipv4, "192.0.2.200", 0, false, wide);
    EXPECT_EQ(server::decideAdmission(ipv4, 0, peer("192.0.2.7"), limits, wide), Admission::AddressHasItsShare);
    EXPECT_EQ(server::decideAdmission(ipv4, 0, peer("192.0.3.7"), limits, wide), Admission::Admit);
}

TEST(SourceLimit, AConnectionAskedToEndHoldsNoPlace)
{
    const AdmissionLimits limits{2, 1};
    ConnectionTable table;
    add(table, "2001:db8:1::1", 0);
    add(table, "192.0.2.1", 0);
    EXPECT_EQ(server::decideAdmission(table, 0, peer("192.0.2.9"), limits, {}), Admission::AllConnectionsTaken);
    table[0].ending = true;
    EXPECT_EQ(server::placesHeld(table), 1U);
    EXPECT_EQ(server::decideAdmission(table, 0, peer("2001:db8:1::5"), limits, {}), Admission::Admit);
}

TEST(SourceLimit, AFullServerEndsTheQuietestConnectionOfTheLargestBlock)
{
    ConnectionTable table;
    add(table, "2001:db8:1::1", 500);
    add(table, "2001:db8:1::2", 100); // the quietest of the largest block
    add(table, "2001:db8:1::3", 300);
    add(table, "192.0.2.1", 10);      // quieter still, but of a small block
    add(table, "2001:db8:2::1", 20);
    const auto room = roomFor(table, "198.51.100.1");
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(room->index, 1U);
    EXPECT_EQ(room->blockPlaces, 3U);
    EXPECT_EQ(room->networkPlaces, 3U);
}

TEST(SourceLimit, ThereIsNoRoomToMakeWhenTheNewcomerIsAsLargeOrAllAreBusy)
{
    const struct {
        const char *name;
        const char *newcomer;
        bool secondInUpload;
        bool secondReady;
        bool expectRoom;
        std::size_t expectedIndex;
    } cases[] = {
        // The newcomer's own block is already as large as any.
        {"newcomer as large", "2001:db8:1::9", false, true, false, 0},
        {"newcomer one smaller", "192.0.2.1", false, true, true, 1},
        // The quietest is in an upload: the next quietest goes.
        {"quietest uploading", "198.51.100.1", true, true, true, 0},
        // Not yet able to be asked: passed over as well.
        {"quietest not ready", "198.51.100.1", false, false, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTable table;
        add(table, "2001:db8:1::1", 50);
        add(table, "2001:db8:1::2", 10, c.secondInUpload);
        table.back().ready = c.secondReady;
        add(table, "192.0.2.1", 0);
        const auto room = roomFor(table, c.newcomer);
        ASSERT_EQ(room.has_value(), c.expectRoom);
        if (c.expectRoom) {
            EXPECT_EQ(room->index, c.expectedIndex);
        }
    }
    // Every connection of the largest block is uploading: nobody is ended,
    // not even one of a smaller block.
    ConnectionTable busy;
    add(busy, "2001:db8:1::1", 0, true);
    add(busy, "2001:db8:1::2", 0, true);
    add(busy, "192.0.2.1", 0);
    EXPECT_FALSE(roomFor(busy, "198.51.100.1").has_value());
}

TEST(SourceLimit, BlocksOfEqualSizeGiveUpTheQuietestOfAllAndEndingOnesAreNotCounted)
{
    ConnectionTable table;
    add(table, "2001:db8:1::1", 40);
    add(table, "2001:db8:1::2", 30);
    add(table, "2001:db8:2::1", 20);
    add(table, "2001:db8:2::2", 25);
    auto room = roomFor(table, "192.0.2.1");
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(room->index, 2U);
    // Once asked to end, it holds no place: its block is now the smaller,
    // and the other block's quietest goes next.
    table[2].ending = true;
    room = roomFor(table, "192.0.2.1");
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(room->index, 1U);
    EXPECT_EQ(room->blockPlaces, 2U);
    // A newcomer of the now smaller block still gets room; one of the
    // larger block does not.
    EXPECT_TRUE(roomFor(table, "2001:db8:2::9").has_value());
    EXPECT_FALSE(roomFor(table, "2001:db8:1::9").has_value());
}

// A connection yields only once it has been quiet for the whole of
// --yield-after; until then the newcomer is refused, and a smaller block
// quiet for longer still is not ended in its place.
TEST(SourceLimit, OnlyAConnectionQuietForTheWholeWaitYields)
{
    constexpr std::int64_t kNow = 10'000'000;
    const struct {
        const char *name;
        std::int64_t firstQuietMs;  // the two connections of the largest block
        std::int64_t secondQuietMs;
        std::int64_t yieldAfterMs;
        std::optional<std::size_t> ended;
    } cases[] = {
        {"both quiet long enough: the quieter", 90'000, 61'000, 60'000, 0},
        {"the other the quieter", 61'000, 90'000, 60'000, 1},
        {"quiet exactly as long as asked", 60'000, 10'000, 60'000, 0},
        {"a millisecond short: nobody", 59'999, 10'000, 60'000, std::nullopt},
        {"both busy a moment ago: nobody", 1'000, 0, 60'000, std::nullopt},
        {"no wait asked: any quiet time", 0, 1, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTable table;
        add(table, "2001:db8:1::1", kNow - c.firstQuietMs);
        add(table, "2001:db8:1::2", kNow - c.secondQuietMs);
        add(table, "192.0.2.1", 0); // a smaller block, quiet for hours
        const auto room = roomFor(table, "198.51.100.1", kNow, c.yieldAfterMs);
        ASSERT_EQ(room.has_value(), c.ended.has_value());
        if (c.ended) {
            EXPECT_EQ(room->index, *c.ended);
        }
    }
}

// What may yield, whatever its block: what a balancer's connection waiting
// beyond the cap for its header waits for.
TEST(SourceLimit, AConnectionMayYieldOnlyWhenQuietLongEnoughAndNotBusy)
{
    constexpr std::int64_t kNow = 10'000'000;
    const struct {
        const char *name;
        std::int64_t quietMs;
        bool ready;
        bool inUpload;
        bool ending;
        bool yields;
    } cases[] = {
        {"quiet long enough", 60'000, true, false, false, true},
        {"quiet too short", 59'999, true, false, false, false},
        {"in an upload", 600'000, true, true, false, false},
        {"not yet able to be asked", 600'000, false, false, false, false},
        {"already asked to end", 600'000, true, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTable table;
        add(table, "2001:db8:1::1", kNow - c.quietMs, c.inUpload);
        table.back().ready = c.ready;
        table.back().ending = c.ending;
        EXPECT_EQ(server::mayYield(table.back(), kNow, 60'000), c.yields);
        EXPECT_EQ(server::anyMayYield(table, kNow, 60'000), c.yields);
        add(table, "192.0.2.1", kNow - 1'000);
        EXPECT_EQ(server::anyMayYield(table, kNow, 60'000), c.yields) << "a busy one beside it changes nothing";
    }
}

TEST(SourceLimit, TheLogLineNamesTheEndedConnectionItsBlockAndTheNewcomer)
{
    ConnectionTable table;
    add(table, "2001:db8:1::7", 0);
    char line[256];
    server::formatRoomMade(table[0], {0, 128, 256}, 251'900, peer("192.0.2.1"), line, sizeof line);
    EXPECT_STREQ(line, "server: made room: ended the connection from 2001:db8:1::7, quiet for 251 s, of "
                       "2001:db8:1::/64 holding 128 places in 2001:db8:1::/48 holding 256, for a connection from "
                       "192.0.2.1\n");
    char cut[32];
    server::formatRoomMade(table[0], {0, 128, 256}, 0, peer("192.0.2.1"), cut, sizeof cut);
    EXPECT_EQ(std::strlen(cut), sizeof cut - 1);
    EXPECT_EQ(cut[sizeof cut - 2], '\n');
}

} // namespace
