// Places per source block: the count the caps use, and which connection a
// full server ends for a newcomer.
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "listen/Admission.hpp"
#include "listen/SourceLimit.hpp"

using server::Admission;
using server::AdmissionLimits;
using server::ConnectionTable;
using server::PeerAddress;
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
         SourcePrefix prefix = {})
{
    server::recordConnection(table, static_cast<pid_t>(100 + table.size()), peer(address), prefix,
                             static_cast<int>(table.size()));
    table.back().ready = true;
    table.back().inUpload = inUpload;
    table.back().lastActiveMs = lastActiveMs;
}

server::SourceBlock blockOf(const char *address, SourcePrefix prefix = {})
{
    return server::blockOf(peer(address), prefix);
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
    add(exact, "2001:db8:1::1", 0, false, {32, 128});
    add(exact, "2001:db8:1::2", 0, false, {32, 128});
    EXPECT_EQ(server::decideAdmission(exact, 0, peer("2001:db8:1::3"), limits, {32, 128}), Admission::Admit);
    // IPv4 addresses group under a shorter prefix.
    ConnectionTable ipv4;
    add(ipv4, "192.0.2.1", 0, false, {24, 64});
    add(ipv4, "192.0.2.200", 0, false, {24, 64});
    EXPECT_EQ(server::decideAdmission(ipv4, 0, peer("192.0.2.7"), limits, {24, 64}),
              Admission::AddressHasItsShare);
    EXPECT_EQ(server::decideAdmission(ipv4, 0, peer("192.0.3.7"), limits, {24, 64}), Admission::Admit);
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
    const auto room = server::connectionToEnd(table, blockOf("198.51.100.1"));
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(room->index, 1U);
    EXPECT_EQ(room->blockPlaces, 3U);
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
        const auto room = server::connectionToEnd(table, blockOf(c.newcomer));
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
    EXPECT_FALSE(server::connectionToEnd(busy, blockOf("198.51.100.1")).has_value());
}

TEST(SourceLimit, BlocksOfEqualSizeGiveUpTheQuietestOfAllAndEndingOnesAreNotCounted)
{
    ConnectionTable table;
    add(table, "2001:db8:1::1", 40);
    add(table, "2001:db8:1::2", 30);
    add(table, "2001:db8:2::1", 20);
    add(table, "2001:db8:2::2", 25);
    auto room = server::connectionToEnd(table, blockOf("192.0.2.1"));
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(room->index, 2U);
    // Once asked to end, it holds no place: its block is now the smaller,
    // and the other block's quietest goes next.
    table[2].ending = true;
    room = server::connectionToEnd(table, blockOf("192.0.2.1"));
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(room->index, 1U);
    EXPECT_EQ(room->blockPlaces, 2U);
    // A newcomer of the now smaller block still gets room; one of the
    // larger block does not.
    EXPECT_TRUE(server::connectionToEnd(table, blockOf("2001:db8:2::9")).has_value());
    EXPECT_FALSE(server::connectionToEnd(table, blockOf("2001:db8:1::9")).has_value());
}

TEST(SourceLimit, TheLogLineNamesTheEndedConnectionItsBlockAndTheNewcomer)
{
    ConnectionTable table;
    add(table, "2001:db8:1::7", 0);
    char line[256];
    server::formatRoomMade(table[0], 128, 251'900, peer("192.0.2.1"), line, sizeof line);
    EXPECT_STREQ(line, "server: made room: ended the connection from 2001:db8:1::7, quiet for 251 s, of "
                       "2001:db8:1::/64 holding 128 places, for a connection from 192.0.2.1\n");
    char cut[32];
    server::formatRoomMade(table[0], 128, 0, peer("192.0.2.1"), cut, sizeof cut);
    EXPECT_EQ(std::strlen(cut), sizeof cut - 1);
    EXPECT_EQ(cut[sizeof cut - 2], '\n');
}

} // namespace
