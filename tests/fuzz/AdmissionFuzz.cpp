// The listener's admission: any sequence of arrivals and ends, under any
// caps (on all, per address, per /24 network) and with any number of
// connections waiting for a balancer's header, admits exactly what a plain
// count allows, never holds more than the caps, and forgets exactly the
// connections that ended. Peer addresses of
// any bytes give a NUL-terminated text, IPv4 always in dotted form.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include <arpa/inet.h>

#include "FuzzCheck.hpp"
#include "listen/Admission.hpp"

namespace {

server::PeerAddress peerFrom(const std::uint8_t *bytes, std::size_t available, std::uint8_t kind)
{
    struct sockaddr_storage storage{};
    unsigned char raw[16] = {};
    std::memcpy(raw, bytes, available < sizeof raw ? available : sizeof raw);
    if (kind % 3 == 0) {
        auto *in = reinterpret_cast<struct sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, raw, 4);
    } else {
        auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        if (kind % 3 == 1) {
            // The same IPv4 client through an IPv6 socket.
            raw[10] = 0xff;
            raw[11] = 0xff;
            std::memset(raw, 0, 10);
            std::memcpy(raw + 12, bytes, available < 4 ? available : 4);
        }
        std::memcpy(&in6->sin6_addr, raw, sizeof raw);
    }
    server::PeerAddress peer;
    FUZZ_CHECK(server::peerAddressOf(storage, peer));
    FUZZ_CHECK(std::memchr(peer.text, '\0', sizeof peer.text) != nullptr);
    if (kind % 3 != 2) {
        char dotted[INET_ADDRSTRLEN] = {};
        FUZZ_CHECK(::inet_ntop(AF_INET, raw + (kind % 3 == 0 ? 0 : 12), dotted, sizeof dotted) != nullptr);
        FUZZ_CHECK(std::strcmp(peer.text, dotted) == 0);
    }
    return peer;
}

// The network an address of the arrivals below counts under: an IPv4 /24
// by its third byte, or an IPv6 /48 (whose third and fourth bytes are the
// only ones that differ).
int networkKey(const std::array<unsigned char, 16> &address)
{
    const bool ipv4 = address[10] == 0xff && address[11] == 0xff;
    return ipv4 ? address[14] : 1000 + address[2] * 256 + address[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    // Small caps, so that sequences reach them; 0 is no cap.
    const server::AdmissionLimits limits{data[0] % 9, data[1] % 5, data[0] / 9 % 7};
    server::ConnectionTable table;
    std::map<std::array<unsigned char, 16>, int> perAddress;
    std::map<int, int> perNetwork; // by networkKey
    std::vector<pid_t> live;
    pid_t nextPid = 1;
    for (std::size_t at = 2; at < size;) {
        const std::uint8_t step = data[at++];
        if (step % 4 == 3) {
            // A connection ends; sometimes one that never was.
            if (live.empty() || step / 4 % 8 == 0) {
                FUZZ_CHECK(!server::forgetConnection(table, nextPid + 1000));
                continue;
            }
            const std::size_t which = (step / 4) % live.size();
            const pid_t pid = live[which];
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(which));
            const auto found = std::find_if(table.begin(), table.end(),
                                            [pid](const server::LiveConnection &c) { return c.pid == pid; });
            FUZZ_CHECK(found != table.end());
            --perAddress[found->address];
            --perNetwork[networkKey(found->address)];
            FUZZ_CHECK(server::forgetConnection(table, pid));
            FUZZ_CHECK(!server::forgetConnection(table, pid));
            continue;
        }
        // An arrival from one of a few addresses of two networks, in either
        // family's form.
        const std::uint8_t address[4] = {192, 0, static_cast<std::uint8_t>(2 + step / 16 % 2),
                                         static_cast<std::uint8_t>(step / 4 % 4)};
        const server::PeerAddress peer = peerFrom(address, sizeof address, step);
        const int total = static_cast<int>(live.size());
        server::Admission expected = server::Admission::Admit;
        if (limits.maxConnections > 0 && total >= limits.maxConnections) {
            expected = server::Admission::AllConnectionsTaken;
        } else if (limits.maxPerAddress > 0 && perAddress[peer.bytes] >= limits.maxPerAddress) {
            expected = server::Admission::AddressHasItsShare;
        } else if (limits.maxPerNetwork > 0 && perNetwork[networkKey(peer.bytes)] >= limits.maxPerNetwork) {
            expected = server::Admission::NetworkHasItsShare;
        }
        FUZZ_CHECK(server::decideAdmission(table, peer, limits) == expected);
        FUZZ_CHECK(server::decideAdmission(table, 0, peer, limits) == expected);
        // Connections waiting for a balancer's header take places of the
        // cap on all, never of the cap on one address.
        const std::size_t waiting = step / 16;
        const bool roomForOneMore =
            limits.maxConnections == 0 || static_cast<std::size_t>(total) + waiting < static_cast<std::size_t>(limits.maxConnections);
        FUZZ_CHECK(server::decideWaiting(table, waiting, limits) ==
                   (roomForOneMore ? server::Admission::Admit : server::Admission::AllConnectionsTaken));
        const server::Admission withWaiting = server::decideAdmission(table, waiting, peer, limits);
        FUZZ_CHECK(roomForOneMore ? withWaiting == expected : withWaiting == server::Admission::AllConnectionsTaken);
        if (expected == server::Admission::Admit) {
            server::recordConnection(table, nextPid, peer);
            live.push_back(nextPid++);
            ++perAddress[peer.bytes];
            ++perNetwork[networkKey(peer.bytes)];
        }
        FUZZ_CHECK(table.size() == live.size());
        FUZZ_CHECK(limits.maxConnections == 0 || static_cast<int>(table.size()) <= limits.maxConnections);
        FUZZ_CHECK(limits.maxPerAddress == 0 || perAddress[peer.bytes] <= limits.maxPerAddress);
        FUZZ_CHECK(limits.maxPerNetwork == 0 || perNetwork[networkKey(peer.bytes)] <= limits.maxPerNetwork);
    }
    // Arbitrary bytes as an address of either family.
    (void)peerFrom(data, size, data[1]);
    char line[64];
    server::formatRefusal(server::Admission::AddressHasItsShare, peerFrom(data, size, 2), limits, line,
                          1 + data[0] % sizeof line);
    FUZZ_CHECK(std::memchr(line, '\0', sizeof line) != nullptr);
    server::formatRefusal(server::Admission::NetworkHasItsShare, peerFrom(data, size, data[0]), limits, line,
                          1 + data[1] % sizeof line);
    FUZZ_CHECK(std::memchr(line, '\0', sizeof line) != nullptr);
    return 0;
}
