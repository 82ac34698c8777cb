// The row about a stranger's attack: the real client's maximal upload, from
// the `image` line to the success line, while another address holds all the
// server lets it hold (3,000 idle connections and 200 uploads trickling one
// byte every 4 seconds, see tests/support/Attacker.hpp), against the same
// upload with no attacker; and the same while one host of a /64 holds and
// floods, and while a stranger with a /48 of a thousand /64s holds what its
// network may, with silent readers, newcomers and a flood of the log from
// 200 other blocks. Each repetition makes the attack afresh, waits until it
// holds, and waits after it for its serving processes to end.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Attacker.hpp"
#include "AttackerHost.hpp"
#include "AttackerNetwork.hpp"
#include "Bench.hpp"
#include "Measures.hpp"
#include "RealPrograms.hpp"

namespace bench {
namespace {

// Descriptors the benchmark holds beside the attacker's connections.
constexpr std::size_t kOwnDescriptors = 256;
constexpr std::string_view kName = "attacked";

attack::Arrangement arrangement()
{
    attack::Arrangement a;
    // The real client connects to "localhost", which is never this address.
    a.source = "127.0.0.9";
    a.target = "127.0.0.1";
    a.idleFirst = 64;
    a.uploads = 200;
    a.idleAfter = 3000 - a.idleFirst;
    a.sharedName = std::string(kName) + ".jpg";
    return a;
}

// The second stranger: one host with 8 addresses of one IPv6 /64 that holds
// every place it can and floods with refused uploads and resets. Empty when
// its addresses cannot be had here.
std::optional<attack::HostArrangement> hostArrangement(std::string &why)
{
    attack::HostArrangement host;
    for (int i = 1; i <= 8; ++i) {
        const std::string address = "2001:db8:1::" + std::to_string(i);
        if (std::system(("ip -6 addr replace " + address + "/128 dev lo nodad 2>/dev/null").c_str()) != 0) {
            why = "cannot add " + address + " to loopback here";
            return std::nullopt;
        }
        host.sources.push_back(address);
    }
    host.target = "::1";
    host.holders = 1024;
    return host;
}

// The third stranger: a /48 of a thousand /64s, and 200 blocks of another
// /48 that flood the log (see tests/support/AttackerNetwork.hpp). Empty when
// the two networks cannot be routed here.
std::optional<attack::NetworkArrangement> networkArrangement(std::string &why)
{
    attack::NetworkArrangement network;
    for (const std::string &prefix : {network.network, network.floodNetwork}) {
        if (std::system(("ip -6 route replace local " + prefix + "::/48 dev lo 2>/dev/null").c_str()) != 0) {
            why = "cannot route " + prefix + "::/48 locally here";
            return std::nullopt;
        }
    }
    return network;
}

void waitServingEnded(pid_t server, Clock::time_point deadline)
{
    while (!livingChildren(server).empty()) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("the attacker's serving processes did not end after it left");
        }
        std::this_thread::sleep_for(1ms);
    }
}

} // namespace

void Bench::underAttack()
{
    const attack::Arrangement a = arrangement();
    std::string why;
    if (!attack::allowDescriptors(static_cast<std::size_t>(a.connections()) + kOwnDescriptors, why)) {
        table_.note("the attack row is left out: " + why);
        return;
    }
    const std::vector<char> &big = sources_[0];
    const std::string stored = served_ + "/" + a.sharedName;
    std::vector<double> calm, attacked, held, greeted, refused;
    const auto upload = [&](std::vector<double> &times, Clock::time_point deadline) {
        ClientProcess client(o_.client, sourceDir_, deadline);
        times.push_back(client.upload("big.jpg", std::string(kName), deadline));
        client.finish();
        verifyStored(stored, big);
    };
    for (int rep = 0; rep < o_.reps; ++rep) {
        const auto deadline = Clock::now() + kRowWait;
        // Who goes first alternates, so a drift of the machine favours neither.
        if (rep % 2 == 0) {
            upload(calm, deadline);
        }
        {
            const auto start = Clock::now();
            attack::Attacker attacker(a);
            while (!attacker.report().established) {
                if (Clock::now() >= deadline) {
                    throw std::runtime_error("the attack did not take hold");
                }
                std::this_thread::sleep_for(1ms);
            }
            held.push_back(secondsSince(start));
            const attack::Report r = attacker.report();
            if (r.odd != 0 || r.greeted == 0 || r.uploads.empty()) {
                throw DataError("the attack met what it did not expect: " +
                                (r.oddities.empty() ? std::string("nothing admitted") : r.oddities.front()));
            }
            greeted.push_back(r.greeted);
            refused.push_back(r.opened - r.greeted);
            upload(attacked, deadline);
            if (attacker.report().odd != 0) {
                throw DataError("an attacker's connection was dropped while it held: " +
                                attacker.report().oddities.front());
            }
        }
        waitServingEnded(server_, deadline);
        if (rep % 2 != 0) {
            upload(calm, deadline);
        }
    }
    table_.ratio("one maximal upload end to end, real client, while another address holds " +
                     std::to_string(a.idleFirst + a.idleAfter) + " idle connections and " +
                     std::to_string(a.uploads) + " trickling uploads",
                 attacked, calm, kMs, "no attacker", atMost(2.0));
    table_.note(fixed(median(held) * 1000, "under attack (medians): the attack held after %.0f ms") +
                fixed(median(greeted), ", %.0f of its connections greeted") +
                fixed(median(refused), ", %.0f told the server is busy"));

    const std::optional<attack::HostArrangement> host = hostArrangement(why);
    if (!host) {
        table_.note("the row of one host's /64 is left out: " + why);
        return;
    }
    std::vector<double> calmToo, byHost;
    for (int rep = 0; rep < o_.reps; ++rep) {
        const auto deadline = Clock::now() + kRowWait;
        if (rep % 2 == 0) {
            upload(calmToo, deadline);
        }
        {
            attack::HostAttacker attacker(*host);
            while (!attacker.report().established) {
                if (Clock::now() >= deadline) {
                    throw std::runtime_error("the host's attack did not take hold");
                }
                std::this_thread::sleep_for(1ms);
            }
            if (attacker.report().odd != 0 || attacker.report().greeted == 0) {
                throw DataError("the host's attack met what it did not expect: " +
                                (attacker.report().oddities.empty() ? std::string("nothing admitted")
                                                                    : attacker.report().oddities.front()));
            }
            upload(byHost, deadline);
        }
        waitServingEnded(server_, deadline);
        if (rep % 2 != 0) {
            upload(calmToo, deadline);
        }
    }
    table_.ratio("one maximal upload end to end, real client, while one host of 8 addresses of a /64 holds "
                 "its places and floods with refused uploads and resets",
                 byHost, calmToo, kMs, "no attacker", atMost(2.0));

    const std::optional<attack::NetworkArrangement> network = networkArrangement(why);
    if (!network) {
        table_.note("the row of a /48 of many /64s is left out: " + why);
        return;
    }
    std::vector<double> calmAgain, byNetwork;
    for (int rep = 0; rep < o_.reps; ++rep) {
        const auto deadline = Clock::now() + kRowWait;
        if (rep % 2 == 0) {
            upload(calmAgain, deadline);
        }
        {
            attack::NetworkAttacker attacker(*network);
            while (!attacker.report().established) {
                if (Clock::now() >= deadline) {
                    throw std::runtime_error("the /48's attack did not take hold");
                }
                std::this_thread::sleep_for(1ms);
            }
            const attack::NetworkReport r = attacker.report();
            if (r.odd != 0 || r.greeted == 0) {
                throw DataError("the /48's attack met what it did not expect: " +
                                (r.oddities.empty() ? std::string("nothing admitted") : r.oddities.front()));
            }
            upload(byNetwork, deadline);
        }
        waitServingEnded(server_, deadline);
        if (rep % 2 != 0) {
            upload(calmAgain, deadline);
        }
    }
    table_.ratio("one maximal upload end to end, real client, while a /48 of a thousand /64s holds its "
                 "network's places with silent readers and newcomers, and 200 other blocks flood the log",
                 byNetwork, calmAgain, kMs, "no attacker", atMost(2.0));
}

} // namespace bench
