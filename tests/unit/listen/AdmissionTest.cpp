// The listener's admission: peer addresses as it counts and logs them, the
// decision over its table of live connections, and its refusal line.
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "listen/Admission.hpp"
#include "session/Activity.hpp"

using server::Admission;
using server::AdmissionLimits;
using server::ConnectionTable;
using server::PeerAddress;

namespace {

struct sockaddr_storage ipv4Peer(const char *text)
{
    struct sockaddr_storage storage{};
    auto *in = reinterpret_cast<struct sockaddr_in *>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(40000);
    EXPECT_EQ(::inet_pton(AF_INET, text, &in->sin_addr), 1);
    return storage;
}

struct sockaddr_storage ipv6Peer(const char *text)
{
    struct sockaddr_storage storage{};
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(40000);
    EXPECT_EQ(::inet_pton(AF_INET6, text, &in6->sin6_addr), 1);
    return storage;
}

PeerAddress peerOf(const struct sockaddr_storage &storage)
{
    PeerAddress peer;
    EXPECT_TRUE(server::peerAddressOf(storage, peer));
    return peer;
}

std::string refusal(Admission verdict, const PeerAddress &peer, const AdmissionLimits &limits,
                    std::size_t size = 256)
{
    std::vector<char> line(size, 'x');
    server::formatRefusal(verdict, peer, limits, line.data(), line.size());
    return line.data();
}

// One IPv4 client looks the same through an IPv4 socket and through an IPv6
// socket that also takes IPv4: the same key, and dotted text in the log.
TEST(PeerAddress, IsLoggedAsTheClientKnowsItAndCountedOnceWhateverTheSocket)
{
    const struct {
        struct sockaddr_storage address;
        const char *text;
    } cases[] = {
        {ipv4Peer("127.0.0.1"), "127.0.0.1"},
        {ipv6Peer("::ffff:127.0.0.1"), "127.0.0.1"},
        {ipv4Peer("203.0.113.9"), "203.0.113.9"},
        {ipv6Peer("::ffff:203.0.113.9"), "203.0.113.9"},
        {ipv6Peer("::1"), "::1"},
        {ipv6Peer("2001:db8::42"), "2001:db8::42"},
        {ipv6Peer("fe80::1"), "fe80::1"},
        // Not a mapped address: IPv4-compatible, deprecated, shown as IPv6.
        {ipv6Peer("::127.0.0.1"), "::127.0.0.1"},
        {ipv6Peer("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(peerOf(c.address).text, c.text);
    }
    EXPECT_EQ(peerOf(ipv4Peer("127.0.0.1")).bytes, peerOf(ipv6Peer("::ffff:127.0.0.1")).bytes);
    EXPECT_NE(peerOf(ipv4Peer("127.0.0.1")).bytes, peerOf(ipv6Peer("::127.0.0.1")).bytes);
    EXPECT_NE(peerOf(ipv4Peer("127.0.0.1")).bytes, peerOf(ipv4Peer("127.0.0.2")).bytes);
}

TEST(PeerAddress, OtherFamiliesAreNotAddresses)
{
    struct sockaddr_storage storage{};
    storage.ss_family = AF_UNIX;
    PeerAddress peer;
    EXPECT_FALSE(server::peerAddressOf(storage, peer));
}

class AdmissionDecision : public ::testing::Test {
protected:
    void connect(const PeerAddress &peer)
    {
        server::recordConnection(table_, nextPid_++, peer);
    }

    ConnectionTable table_;
    pid_t nextPid_ = 100;
    const PeerAddress a_ = peerOf(ipv4Peer("192.0.2.1"));
    const PeerAddress b_ = peerOf(ipv6Peer("2001:db8::1"));
    const PeerAddress aThroughIpv6_ = peerOf(ipv6Peer("::ffff:192.0.2.1"));
};

TEST_F(AdmissionDecision, CapsOnAllAndOnOneAddressAreReachedExactlyAtTheirValue)
{
    const AdmissionLimits limits{5, 3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(server::decideAdmission(table_, a_, limits), Admission::Admit) << i;
        connect(a_);
    }
    EXPECT_EQ(server::decideAdmission(table_, a_, limits), Admission::AddressHasItsShare);
    EXPECT_EQ(server::decideAdmission(table_, aThroughIpv6_, limits), Admission::AddressHasItsShare);
    EXPECT_EQ(server::decideAdmission(table_, b_, limits), Admission::Admit);
    connect(b_);
    connect(b_);
    // Five at once: nobody else, whatever the address; the cap on all is
    // named first.
    EXPECT_EQ(server::decideAdmission(table_, b_, limits), Admission::AllConnectionsTaken);
    EXPECT_EQ(server::decideAdmission(table_, a_, limits), Admission::AllConnectionsTaken);
    EXPECT_EQ(server::decideAdmission(table_, peerOf(ipv4Peer("198.51.100.7")), limits),
              Admission::AllConnectionsTaken);
}

TEST_F(AdmissionDecision, AnEndedConnectionFreesItsPlaceAndOnlyItsOwn)
{
    const AdmissionLimits limits{0, 2};
    connect(a_);             // pid 100
    connect(b_);             // pid 101
    connect(a_);             // pid 102
    EXPECT_EQ(server::decideAdmission(table_, a_, limits), Admission::AddressHasItsShare);
    EXPECT_TRUE(server::forgetConnection(table_, 101));
    EXPECT_FALSE(server::forgetConnection(table_, 101)) << "forgotten twice";
    EXPECT_FALSE(server::forgetConnection(table_, 999)) << "never recorded";
    EXPECT_EQ(server::decideAdmission(table_, a_, limits), Admission::AddressHasItsShare)
        << "b's end must not free a place of a";
    EXPECT_TRUE(server::forgetConnection(table_, 100));
    EXPECT_EQ(server::decideAdmission(table_, a_, limits), Admission::Admit);
    EXPECT_EQ(table_.size(), 1U);
    EXPECT_EQ(table_.front().pid, 102);
}

TEST_F(AdmissionDecision, ZeroMeansNoLimit)
{
    for (int i = 0; i < 2000; ++i) {
        connect(a_);
    }
    EXPECT_EQ(server::decideAdmission(table_, a_, AdmissionLimits{0, 0}), Admission::Admit);
    EXPECT_EQ(server::decideAdmission(table_, a_, AdmissionLimits{0, 2001}), Admission::Admit);
    EXPECT_EQ(server::decideAdmission(table_, a_, AdmissionLimits{2000, 0}), Admission::AllConnectionsTaken);
    EXPECT_EQ(server::decideAdmission(table_, b_, AdmissionLimits{0, 1}), Admission::Admit);
}

// Connections held while a trusted balancer's header arrives take places of
// the cap on all, before and after they become sessions; the cap on one
// address is for the client the header names, so waiting ones never meet it.
TEST_F(AdmissionDecision, ConnectionsWaitingForAHeaderHoldPlacesOfTheCapOnAll)
{
    const AdmissionLimits limits{4, 1};
    connect(a_);
    const struct {
        std::size_t waiting;
        Admission toWait;
        Admission forB; // b has no session yet
        Admission forA; // a has its one
    } cases[] = {
        {0, Admission::Admit, Admission::Admit, Admission::AddressHasItsShare},
        {2, Admission::Admit, Admission::Admit, Admission::AddressHasItsShare},
        {3, Admission::AllConnectionsTaken, Admission::AllConnectionsTaken, Admission::AllConnectionsTaken},
        {7, Admission::AllConnectionsTaken, Admission::AllConnectionsTaken, Admission::AllConnectionsTaken},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.waiting);
        EXPECT_EQ(server::decideWaiting(table_, c.waiting, limits), c.toWait);
        EXPECT_EQ(server::decideAdmission(table_, c.waiting, b_, limits), c.forB);
        EXPECT_EQ(server::decideAdmission(table_, c.waiting, a_, limits), c.forA);
    }
    // Without a cap on all, any number may wait.
    EXPECT_EQ(server::decideWaiting(table_, 100000, AdmissionLimits{0, 1}), Admission::Admit);
    EXPECT_EQ(server::decideAdmission(table_, 100000, b_, AdmissionLimits{0, 1}), Admission::Admit);
    // None waiting: the same as the plain decision.
    EXPECT_EQ(server::decideAdmission(table_, 0, a_, limits), server::decideAdmission(table_, a_, limits));
}

// With the defaults, 64 clients of one host arriving at once are all served.
TEST_F(AdmissionDecision, DefaultsServeABurstOfSixtyFourFromOneHost)
{
    const AdmissionLimits defaults{1024, 128};
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(server::decideAdmission(table_, a_, defaults), Admission::Admit) << i;
        connect(a_);
    }
}

TEST(AdmissionRefusal, NamesTheAddressAndTheCapReachedInOneLine)
{
    const AdmissionLimits limits{1024, 128};
    EXPECT_EQ(refusal(Admission::AllConnectionsTaken, peerOf(ipv4Peer("127.0.0.1")), limits),
              "server: busy: refused connection from 127.0.0.1: 1024 connections at once "
              "(--max-connections)\n");
    EXPECT_EQ(refusal(Admission::AddressHasItsShare, peerOf(ipv6Peer("::1")), limits),
              "server: busy: refused connection from ::1: 128 connections from this address "
              "(--max-per-address)\n");
    // A buffer too small still gets one whole line, cut.
    const std::string cut = refusal(Admission::AddressHasItsShare, peerOf(ipv6Peer("::1")), limits, 20);
    EXPECT_EQ(cut, "server: busy: refu\n");
    EXPECT_EQ(refusal(Admission::Admit, peerOf(ipv6Peer("::1")), limits), "");
}

// Behind a balancer that verified certificates, a client with one is one
// source wherever it comes from: its places are its name's, from any
// address, and its name shares no count with any address, not even the
// one it comes from.
TEST_F(AdmissionDecision, ACertificatesPlacesAreItsNamesFromEveryAddress)
{
    const AdmissionLimits limits{0, 1, 1};
    const server::PlacePrefixes prefixes;
    const auto under = [&](const PeerAddress &peer, const char *certificate) {
        return server::placeKeysOf(peer, certificate, prefixes);
    };
    server::recordConnectionUnder(table_, nextPid_++, a_, under(a_, "alice"), -1);
    EXPECT_EQ(table_.back().certificate, "alice");
    EXPECT_EQ(server::decideAdmission(table_, 0, under(b_, "alice"), limits), Admission::AddressHasItsShare)
        << "her name from another address";
    EXPECT_EQ(server::decideAdmission(table_, 0, under(a_, "bob"), limits), Admission::Admit)
        << "another name from her address";
    EXPECT_EQ(server::decideAdmission(table_, 0, under(a_, ""), limits), Admission::Admit)
        << "her address without a name";
    EXPECT_EQ(server::decideAdmission(table_, a_, limits), Admission::Admit);
    server::recordConnection(table_, nextPid_++, a_);
    EXPECT_EQ(server::decideAdmission(table_, a_, limits), Admission::AddressHasItsShare);
    EXPECT_EQ(server::decideAdmission(table_, 0, under(a_, "bob"), limits), Admission::Admit);
    // Her one place ends: her name is free again.
    EXPECT_TRUE(server::forgetConnection(table_, 100));
    EXPECT_EQ(server::decideAdmission(table_, 0, under(b_, "alice"), limits), Admission::Admit);
}

TEST(AdmissionRefusal, AClientWithACertificateIsNamedWithItAndItsShareIsTheNames)
{
    const AdmissionLimits limits{1024, 1, 2};
    const PeerAddress peer = peerOf(ipv4Peer("192.0.2.7"));
    const server::PlaceKeys keys = server::placeKeysOf(peer, "alice smith", {});
    const struct {
        Admission verdict;
        const char *line;
    } cases[] = {
        {Admission::AllConnectionsTaken, "server: busy: refused connection from 192.0.2.7 cert alice\\x20smith: 1024 "
                                         "connections at once (--max-connections)\n"},
        {Admission::AddressHasItsShare, "server: busy: refused connection from 192.0.2.7 cert alice\\x20smith: 1 "
                                        "connections with this certificate (--max-per-address)\n"},
        {Admission::NetworkHasItsShare, "server: busy: refused connection from 192.0.2.7 cert alice\\x20smith: 2 "
                                        "connections with this certificate (--max-per-network)\n"},
    };
    for (const auto &c : cases) {
        char line[512];
        server::formatRefusal(c.verdict, peer, keys, limits, line, sizeof line);
        EXPECT_EQ(std::string(line), c.line);
    }
}

TEST(AdmissionRefusal, TheBusyLineIsOneLineOfText)
{
    const std::string line{server::kBusyLine};
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find("busy"), std::string::npos);
    for (const char c : line.substr(0, line.size() - 1)) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
    }
}

} // namespace
