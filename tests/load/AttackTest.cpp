// The server with its defaults against a stranger who holds all that one
// address may hold: 3,000 idle connections and 200 uploads that trickle one
// byte every 4 seconds, from 127.0.0.9. A user at 127.0.0.1 must still be
// greeted and store the largest image with the real client. The server runs under a process limit
// of its connection cap plus a margin, as its service unit runs it, and
// stores into a file system of its own, whose free blocks only this test
// changes: an unfinished upload's file has no name, so free space is the only
// place where what it holds shows. Where a file system has no unnamed files,
// each unfinished upload has a temporary name instead, which must go too; the
// test runs both ways. The verdict rests on what happened, never on how fast
// it happened. Two more arrangements follow: one host of many addresses of
// one /64, and a stranger with a whole /48 of a thousand /64s.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "AttackSupport.hpp"
#include "Attacker.hpp"
#include "AttackerHost.hpp"
#include "AttackerNetwork.hpp"
#include "ListenerSupport.hpp"
#include "Protocol.hpp"
#include "TcpTable.hpp"
#include "UploadTestSupport.hpp"
#include "core/ServerOptions.hpp"
#include "log/LogBudget.hpp"
#include "session/Activity.hpp"
#include "session/UploadRate.hpp"
#include "store/TemporaryName.hpp"

namespace {

using namespace attack_testing;
namespace ut = upload_testing;
namespace lt = listener_testing;
using namespace std::chrono_literals;

// Room above the cap on connections for the listener itself and, where the
// limit counts the test's own processes too, for this test and the client.
constexpr std::uint64_t kProcessMargin = 32;
// Descriptors the test needs beside the attacker's connections.
constexpr std::size_t kOwnDescriptors = 256;
// Idle connections in all, and uploads.
constexpr int kIdleConnections = 3000;
constexpr int kUploads = 200;
// A pause in the trickle this long or longer (the test's thread held up by
// the machine) lets the server's 5-second wait for each read cut the upload
// before its rate does.
constexpr auto kSmoothPause = 4500ms;

const std::string kServerAddress = "127.0.0.1";
const std::string kAttackerAddress = "127.0.0.9";
// Where the user's connection comes from: the kernel gives a connection to
// 127.0.0.1 that address as its source (its local route for 127.0.0.0/8).
const std::string kUserAddress = "127.0.0.1";
const std::string kSuccessLine = "Image transmittion ended up successfully!\n";

// The refusals of a block the log told in its summaries ("server: busy:
// refused 3,071 more connections from 127.0.0.9 in the last 10 s").
int busySummarised(const std::string &log, const std::string &block)
{
    const std::string start = "server: busy: refused ";
    const std::string rest = " more connections from " + block + " in the last ";
    int count = 0;
    for (std::size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
        const std::size_t end = log.find(rest, at);
        const std::size_t lineEnd = log.find('\n', at);
        if (end == std::string::npos || end > lineEnd) {
            continue;
        }
        std::string digits;
        for (std::size_t i = at + start.size(); i < end; ++i) {
            if (log[i] != ',') {
                digits += log[i];
            }
        }
        count += std::stoi(digits);
    }
    return count;
}

// How the store keeps an upload that is not yet complete.
enum class Incoming { UnnamedFiles, NamedTemporaries };

// The names in a directory apart from the temporary ones, and how many of
// those there are.
struct Listing {
    std::vector<std::string> names;
    std::size_t temporaries = 0;
};

Listing listing(const std::string &directory)
{
    Listing l;
    for (const std::string &name : ts::listDir(directory)) {
        if (name.starts_with(server::kTemporaryPrefix)) {
            ++l.temporaries;
        } else {
            l.names.push_back(name);
        }
    }
    return l;
}

// The arrangement, the server under its process limit in a file system of
// its own, and the user's client. Every step is skipped, with its reason,
// where the machine or user cannot have it.
class AttackFromOneAddress : public ::testing::TestWithParam<Incoming> {
protected:
    AttackFromOneAddress()
    {
        a_.source = kAttackerAddress;
        a_.target = kServerAddress;
        // Half of the address's share is taken by idle connections before
        // the uploads begin, so both kinds are admitted; all after is refused.
        a_.idleFirst = defaults_.maxPerAddress / 2;
        a_.uploads = kUploads;
        a_.idleAfter = kIdleConnections - a_.idleFirst;
        a_.sharedName = "real.jpg";
    }

    void SetUp() override
    {
        std::string why;
        if (!attack::allowDescriptors(static_cast<std::size_t>(a_.connections()) + kOwnDescriptors, why)) {
            GTEST_SKIP() << why;
        }
        const ServerUser who = serverUser();
        if (!who.unavailable.empty()) {
            GTEST_SKIP() << who.unavailable;
        }
        if (!ts::enterPrivateMounts()) {
            GTEST_SKIP() << "needs a mount namespace of its own for a file system only it changes";
        }
        ASSERT_TRUE(std::filesystem::create_directory(store_));
        std::string mountOptions = "size=64m,huge=never,mode=0700";
        if (who.user) {
            mountOptions += ",uid=" + std::to_string(*who.user) + ",gid=" + std::to_string(*who.user);
        }
        mount_.emplace(store_, mountOptions);
        if (!mount_->mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << mount_->error();
        }
        startServer(who.user);
    }

    void startServer(std::optional<unsigned> user)
    {
        std::string program = ts::serverBinary();
        std::string noUnnamedFilesLibrary = LOAD_NO_UNNAMED_FILES_LIB;
        if (user) {
            // Another user must be able to reach the program, and the
            // library preloaded into it: the dynamic loader silently skips
            // one it cannot read (a build in a private directory).
            ASSERT_EQ(::chmod(binDir_.path().c_str(), 0755), 0);
            program = binDir_.file("server");
            std::filesystem::copy_file(ts::serverBinary(), program);
            std::filesystem::permissions(program, std::filesystem::perms(0755));
            noUnnamedFilesLibrary = binDir_.file("no-unnamed-files.so");
            std::filesystem::copy_file(LOAD_NO_UNNAMED_FILES_LIB, noUnnamedFilesLibrary);
            std::filesystem::permissions(noUnnamedFilesLibrary, std::filesystem::perms(0644));
        }
        ts::ProcessOptions options;
        options.workingDirectory = store_;
        options.stdoutFile = log_;
        options.stdinFromPipe = false;
        options.setup.user = user;
        options.setup.processLimit = processLimit_;
        {
            // A file system without unnamed files, as the server meets it.
            std::optional<ts::ScopedPreload> noUnnamedFiles;
            if (GetParam() == Incoming::NamedTemporaries) {
                noUnnamedFiles.emplace(noUnnamedFilesLibrary);
            }
            startedAt_ = ts::Clock::now();
            server_.emplace(std::vector<std::string>{program}, options);
        }
        if (!lt::waitForInFile(log_, lt::kWaitingLine)) {
            if (server_->waitExit(1s) == std::optional<int>(124)) {
                GTEST_SKIP() << "no second user can be taken here (a user namespace maps only one)";
            }
            FAIL() << "the server did not start: " << ts::readFile(log_) << server_->err.text();
        }
        ASSERT_EQ(processLimitOf(server_->pid()), std::to_string(processLimit_));
        watch_.emplace(*server_);
    }

    // The user's upload of the largest image with the real client, from
    // start to end: how long it took from the `image` line on, or nothing
    // (and a failure) when the client did not see it through.
    std::optional<ts::Clock::duration> userUploads(const std::string &host = kServerAddress,
                                                   const std::string &name = "real")
    {
        ts::TempDir clientDir;
        ts::writeFile(clientDir.file("big.jpg"), image_);
        ts::ProcessOptions options;
        options.workingDirectory = clientDir.path();
        ts::Process client({ts::clientBinary(), host}, options);
        const auto shows = [&](const std::string &text, std::chrono::milliseconds wait) {
            const bool shown = watch_->until(
                [&] {
                    client.out.pump(0ms);
                    client.err.pump(0ms);
                    return client.out.text().find(text) != std::string::npos;
                },
                wait);
            if (!shown) {
                ADD_FAILURE() << "the client did not show \"" << text << "\": " << client.out.text()
                              << client.err.text();
            }
            return shown;
        };
        if (!shows(ut::greetingText(), 30s)) {
            return std::nullopt;
        }
        const auto start = ts::Clock::now();
        client.writeStdin("image big.jpg\n");
        if (!shows("Enter name: ", 30s)) {
            return std::nullopt;
        }
        client.writeStdin(name + "\n");
        if (!shows(kSuccessLine, 60s)) {
            return std::nullopt;
        }
        const auto took = ts::Clock::now() - start;
        client.closeStdin();
        EXPECT_EQ(client.waitExit(), std::optional<int>(0)) << client.err.text();
        return took;
    }

    [[nodiscard]] std::uint64_t freeNow() const { return freeBytes(store_); }
    [[nodiscard]] std::string log() const { return ts::clientEvents(ts::readFile(log_)); }
    [[nodiscard]] bool storedWhole(const std::string &name = "real.jpg") const
    {
        return ts::readFile(store_ + "/" + name) == image_;
    }

    const server::ServerOptions defaults_;
    const std::uint64_t processLimit_ = static_cast<std::uint64_t>(defaults_.maxConnections) + kProcessMargin;
    attack::Arrangement a_;
    const std::string image_ = ts::randomBytes(static_cast<std::size_t>(proto::kMaxImageSize), 16);
    ts::TempDir base_;
    const std::string store_ = base_.file("store");
    ts::TempDir binDir_;
    ts::TempDir logDir_;
    const std::string log_ = logDir_.file("server.log");
    std::optional<ut::TmpfsMount> mount_;
    std::optional<ts::Process> server_;
    // Before the server's first line: its log's first minute began later.
    ts::Clock::time_point startedAt_;
    std::optional<Watch> watch_;
};

TEST_P(AttackFromOneAddress, AnotherAddressIsServedAndNothingOfTheAttackStaysOnceItLeaves)
{
    // Each unfinished upload's file: unnamed, or under a temporary name.
    const auto named = [&](std::size_t uploads) { return GetParam() == Incoming::NamedTemporaries ? uploads : 0; };
    Watch &watch = *watch_;
    ts::Process &server = *server_;
    const auto admittedUploads = static_cast<std::size_t>(defaults_.maxPerAddress - a_.idleFirst);
    const std::uint64_t before = freeNow();
    ASSERT_GT(before, std::uint64_t{2} * static_cast<std::uint64_t>(proto::kMaxImageSize));

    // ---- The attack takes all that the address may have ----
    const auto attackStart = ts::Clock::now();
    attack::Attacker attacker(a_);
    ASSERT_TRUE(watch.until([&] { return attacker.report().established; }, 60s)) << describe(attacker.report());
    const auto establishedAfter = ts::Clock::now() - attackStart;
    attack::Report r = attacker.report();
    EXPECT_EQ(r.odd, 0) << describe(r);
    EXPECT_EQ(r.greeted, defaults_.maxPerAddress) << describe(r);
    // Every connection over the cap heard why: never a silent close.
    const std::map<std::string, int> busyOnly{
        {std::string(server::kBusyLine), a_.connections() - defaults_.maxPerAddress}};
    EXPECT_EQ(r.refusals, busyOnly) << describe(r);
    EXPECT_EQ(r.uploads.size(), admittedUploads) << describe(r);
    // What the uploads sent is on the disk, in files without a name.
    const std::uint64_t held = r.uploads.size() * a_.burst;
    EXPECT_TRUE(watch.until([&] { return freeNow() + held <= before; }, 15s))
        << "free " << freeNow() << " of " << before << " before, " << held << " held";
    const std::uint64_t duringFirstRound = freeNow();
    Listing l = listing(store_);
    EXPECT_TRUE(l.names.empty()) << l.names.front();
    EXPECT_EQ(l.temporaries, named(r.uploads.size()));

    // ---- The user at the other address ----
    const std::optional<ts::Clock::duration> uploadTook = userUploads();
    ASSERT_TRUE(uploadTook.has_value());
    EXPECT_TRUE(storedWhole()) << "the stored image differs from the one sent";
    EXPECT_EQ(lt::countIn(log(), "server: got connection from " + kUserAddress + "\n"), 1) << log();
    const std::uint64_t stored = blocksOf(store_ + "/real.jpg");

    // ---- The trickling uploads are cut once their grace is over ----
    r = attacker.report();
    ASSERT_EQ(r.uploads.size(), admittedUploads) << describe(r);
    ts::Clock::time_point lastAccepted{};
    for (const attack::UploadRecord &u : r.uploads) {
        lastAccepted = std::max(lastAccepted, u.firstAccepted);
    }
    const auto allCut = [&] {
        const attack::Report now = attacker.report();
        return std::all_of(now.uploads.begin(), now.uploads.end(),
                           [](const attack::UploadRecord &u) { return u.firstCut.has_value(); });
    };
    const auto untilCut = std::chrono::duration_cast<std::chrono::milliseconds>(
        lastAccepted + server::kUploadRateGrace + 20s - ts::Clock::now());
    ASSERT_TRUE(watch.until(allCut, untilCut)) << describe(attacker.report());
    r = attacker.report();
    std::size_t smooth = 0;
    for (std::size_t i = 0; i < r.uploads.size(); ++i) {
        const attack::UploadRecord &u = r.uploads[i];
        if (u.longestPause >= kSmoothPause) {
            continue; // the wait for each read may have cut it first
        }
        ++smooth;
        EXPECT_GE(*u.firstCut - u.firstTrigger, server::kUploadRateGrace) << "upload " << i << " cut in its grace";
    }
    // Each cut is handed to the log before its "RST" goes out.
    const std::string rateCut = "below the minimum of " + std::to_string(defaults_.minUploadRate) +
                                " bytes per second, from " + kAttackerAddress + "\n";
    const auto rateCuts = [&] { return ut::occurrences(server.err.text(), rateCut); };
    EXPECT_TRUE(watch.until([&] { return rateCuts() >= smooth; }, 5s))
        << rateCuts() << " cut for their rate, " << smooth << " kept their pace: " << server.err.text();
    EXPECT_LE(rateCuts(), admittedUploads) << server.err.text();
    // Nothing of theirs was stored, under their own names or the user's
    // (those that started again have their temporary files).
    EXPECT_EQ(listing(store_).names, std::vector<std::string>{"real.jpg"});
    EXPECT_TRUE(storedWhole()) << "a cut upload touched the stored image";

    // ---- They start again at once, and hold space again ----
    const auto allHoldingAgain = [&] {
        const attack::Report now = attacker.report();
        return std::all_of(now.uploads.begin(), now.uploads.end(),
                           [](const attack::UploadRecord &u) { return u.accepted >= 2 && u.holding; });
    };
    ASSERT_TRUE(watch.until(allHoldingAgain, 20s)) << describe(attacker.report());
    EXPECT_TRUE(watch.until([&] { return freeNow() + stored + held <= before; }, 15s))
        << "free " << freeNow() << " of " << before << " before, " << stored << " stored, " << held << " held";
    const std::uint64_t duringSecondRound = freeNow();
    l = listing(store_);
    EXPECT_EQ(l.names, std::vector<std::string>{"real.jpg"});
    EXPECT_EQ(l.temporaries, named(admittedUploads));
    r = attacker.report();
    EXPECT_EQ(r.odd, 0) << describe(r);

    // ---- What the server said and did while it lasted ----
    const std::string text = log();
    EXPECT_EQ(lt::countIn(text, "server: got connection from " + kAttackerAddress + "\n"), defaults_.maxPerAddress);
    // Its refusals: one line at once, then one per 10 s with the count since.
    const int refusalLines = lt::countIn(text, "server: busy: refused connection from " + kAttackerAddress + ": " +
                                                   std::to_string(defaults_.maxPerAddress) +
                                                   " connections from this address (--max-per-address)\n");
    EXPECT_GE(refusalLines, 1);
    EXPECT_EQ(refusalLines + busySummarised(text, kAttackerAddress), a_.connections() - defaults_.maxPerAddress)
        << text;
    EXPECT_EQ(lt::countIn(text, "(--max-connections)"), 0);
    // The attacker's, the user's, and the sweep of temporaries, which is a
    // process of its own for a moment each minute.
    EXPECT_LE(watch.mostServing(), static_cast<std::size_t>(defaults_.maxPerAddress) + 2);

    // ---- The attacker leaves: every process and every block comes back ----
    attacker.leave();
    EXPECT_TRUE(watch.until([&] { return ts::childrenOf(server.pid()).empty(); }, 20s))
        << ts::childrenOf(server.pid()).size() << " serving processes left";
    const std::uint64_t margin = a_.burst / 2;
    const auto spaceBack = [&] {
        const std::uint64_t now = freeNow();
        return now + stored + margin >= before && now + stored <= before + margin;
    };
    EXPECT_TRUE(watch.until(spaceBack, 5s))
        << "free " << freeNow() << ", " << before << " before the attack, " << stored << " stored";
    EXPECT_EQ(ts::listDir(store_), std::vector<std::string>{"real.jpg"}) << "nothing partial, no temporary file";
    EXPECT_TRUE(storedWhole());

    // The address is welcome again.
    ts::Connection again = lt::connectTo(kServerAddress, kAttackerAddress);
    EXPECT_EQ(again.receiveExactly(proto::kGreeting.size()), proto::kGreeting);
    again.send("quit");
    EXPECT_TRUE(again.waitClosed());

    const auto ms = [](ts::Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    std::printf("attack: %d connections from %s, %d greeted (%zu uploads), %d told the server is busy, all "
                "answered in %lld ms; the user stored %d bytes in %lld ms; %zu uploads cut for their rate; at most "
                "%zu serving processes seen; free bytes %llu before, %llu and %llu during, %llu after, %llu "
                "stored\n",
                r.opened, kAttackerAddress.c_str(), r.greeted, r.uploads.size(), r.opened - r.greeted,
                ms(establishedAfter), static_cast<int>(proto::kMaxImageSize), ms(*uploadTook), rateCuts(),
                watch.mostServing(), static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(duringFirstRound), static_cast<unsigned long long>(duringSecondRound),
                static_cast<unsigned long long>(freeNow()), static_cast<unsigned long long>(stored));

    // The server is as it was: it stops as asked, and never failed to fork.
    server.kill(SIGTERM);
    EXPECT_EQ(server.waitExit(), std::optional<int>(0));
    EXPECT_EQ(server.err.text().find("fork"), std::string::npos) << server.err.text();
    EXPECT_EQ(server.err.text().find("Sanitizer"), std::string::npos) << server.err.text();
    EXPECT_EQ(server.err.text().find("runtime error"), std::string::npos) << server.err.text();
}

// The second arrangement: one host with 8 addresses of one IPv6 /64 holds
// every place it can, quiet but alive, and floods with uploads the server
// must refuse and with connections it resets. Its places are counted as one
// block's, so users at an IPv4 address and at another /64 are greeted and
// store the largest image; the log grows by at most 1 MiB a minute for the
// block; and once the host leaves nothing of it stays.
TEST_P(AttackFromOneAddress, AHostOfManyAddressesHoldsOneBlocksShareAndOthersAreServed)
{
    if (!lt::haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 on loopback here";
    }
    attack::HostArrangement host;
    const std::string addTo = " dev lo nodad 2>/dev/null";
    for (int i = 1; i <= 8; ++i) {
        host.sources.push_back("2001:db8:1::" + std::to_string(i));
    }
    const std::string otherUser = "2001:db8:2::1";
    std::vector<std::string> addresses = host.sources;
    addresses.push_back(otherUser);
    for (const std::string &address : addresses) {
        if (std::system(("ip -6 addr add " + address + "/128" + addTo).c_str()) != 0) {
            GTEST_SKIP() << "cannot add " << address << " to loopback here";
        }
    }
    host.target = "::1";
    host.holders = defaults_.maxConnections;
    Watch &watch = *watch_;
    ts::Process &server = *server_;
    const auto logBytes = [&] { return log().size() + server.err.text().size(); };

    // ---- The host takes every place it can: one block's share ----
    const auto attackStart = ts::Clock::now();
    attack::HostAttacker attacker(host);
    ASSERT_TRUE(watch.until([&] { return attacker.report().established; }, 60s));
    const auto floodStart = ts::Clock::now();
    const std::size_t logAtStart = logBytes();
    attack::HostReport r = attacker.report();
    EXPECT_EQ(r.odd, 0) << (r.oddities.empty() ? "" : r.oddities.front());
    EXPECT_EQ(r.greeted, defaults_.maxPerAddress);
    EXPECT_EQ(r.busy, host.holders - defaults_.maxPerAddress);
    // The block's first busy refusal is told with its cap; the rest within
    // 10 s are counted and told as a count, not line by line: one line with
    // its cap per 10 s since the attack began, at most.
    EXPECT_TRUE(lt::waitForInFile(log_, "server: busy: refused connection from 2001:db8:1::"))
        << log();
    const auto refusing = ts::Clock::now() - attackStart;
    EXPECT_LE(lt::countIn(log(), "server: busy: refused connection from 2001:db8:1::"),
              static_cast<int>(refusing / server::kBusyLineInterval) + 1)
        << log();

    // ---- Users at an IPv4 address and at another /64 ----
    ASSERT_TRUE(userUploads(kServerAddress, "real").has_value());
    ASSERT_TRUE(userUploads(otherUser, "real6").has_value());
    EXPECT_TRUE(storedWhole("real.jpg"));
    EXPECT_TRUE(storedWhole("real6.jpg"));
    EXPECT_EQ(lt::countIn(log(), "server: got connection from " + otherUser + "\n"), 1) << log();

    // ---- The flood goes on: refusals end its connections, resets come and go ----
    ASSERT_TRUE(watch.until(
        [&] {
            const attack::HostReport now = attacker.report();
            // Long enough for the log's share of a minute to matter.
            return now.endedForRefusals >= host.flooders && now.resets >= 100 &&
                   ts::Clock::now() - floodStart >= 15s;
        },
        45s));
    r = attacker.report();
    EXPECT_EQ(r.odd, 0) << (r.oddities.empty() ? "" : r.oddities.front());
    EXPECT_GE(lt::countIn(log(), ": 64 refused uploads in a row\n"), host.flooders);
    // What the block put in the log (the users' few lines besides). Its
    // budget is a minute at a time from its first line, which came after the
    // attack began: the flood falls in as many minutes of it as the attack
    // has lasted, begun ones included.
    const auto flooded = ts::Clock::now() - floodStart;
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(ts::Clock::now() - attackStart).count() + 1;
    const std::size_t grown = logBytes() - logAtStart;
    EXPECT_LE(grown, static_cast<std::size_t>(minutes) * 1024 * 1024 + 64 * 1024)
        << "log bytes in " << std::chrono::duration_cast<std::chrono::seconds>(flooded).count()
        << " s of the flood: " << r.refusedUploads << " refused uploads, " << r.resets << " resets";

    // ---- The host leaves: every serving process ends, no temporary stays ----
    attacker.leave();
    EXPECT_TRUE(watch.until([&] { return ts::childrenOf(server.pid()).empty(); }, 20s))
        << ts::childrenOf(server.pid()).size() << " serving processes left";
    EXPECT_EQ(ts::listDir(store_), (std::vector<std::string>{"real.jpg", "real6.jpg"}));
    std::printf("host attack: %d places held by %zu addresses of one /64, %d told busy; %ld refused uploads, %ld "
                "connections ended for them, %ld resets; the log grew %zu bytes in %lld ms\n",
                r.greeted, host.sources.size(), r.busy, r.refusedUploads, r.endedForRefusals, r.resets, grown,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(flooded).count()));

    server.kill(SIGTERM);
    EXPECT_EQ(server.waitExit(), std::optional<int>(0));
    EXPECT_EQ(server.err.text().find("Sanitizer"), std::string::npos) << server.err.text();
}

// The third arrangement: a stranger with a whole /48 (what a provider may
// hand one customer) comes from a thousand fresh /64s, one connection each,
// and holds what its network may: most of them busy, some silent readers
// that trickle a byte a millisecond and read nothing; it keeps trying
// newcomers from fresh /64s; 200 blocks of another network flood the log.
// Honest users, twenty behind one IPv4 address and one at another /48, are
// greeted when they come, store the largest image and stay connected
// throughout; the server's kernel memory for the silent readers stays
// within its bound; once the stranger leaves nothing of it stays.
TEST_P(AttackFromOneAddress, ANetworkOfManyBlocksHoldsItsShareWhileHonestUsersStayServed)
{
    if (!lt::haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 on loopback here";
    }
    attack::NetworkArrangement stranger;
    // Fast enough to offer the whole log more than its budget within the
    // test, while each flooding block stays within its own share.
    stranger.floodEvery = 100ms;
    const std::string strangerNetwork = stranger.network + "::/48";
    for (const std::string &network : {strangerNetwork, stranger.floodNetwork + "::/48"}) {
        if (!lt::routeLocally(network)) {
            GTEST_SKIP() << "cannot route " << network << " locally here";
        }
    }
    const std::string consoleUser = "2001:db8:2::1";
    if (std::system(("ip -6 addr replace " + consoleUser + "/128 dev lo nodad 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot add " << consoleUser << " to loopback here";
    }
    Watch &watch = *watch_;
    ts::Process &server = *server_;
    const int share = defaults_.maxPerNetwork;
    const std::string busy{server::kBusyLine};
    // The kernel's memory for the stranger's sockets, looked at while the
    // test waits; and the buffer of those that hold unread bytes (a fresh
    // socket has the kernel's default until its serving process fixes it).
    std::uint32_t mostBuffer = 0;
    std::uint32_t mostMemory = 0;
    const auto lookAtMemory = [&] {
        for (const tcp_table::SocketMemory &socket : tcp_table::socketMemory(proto::kPort)) {
            if (socket.remoteAddress.starts_with(stranger.network + ":")) {
                mostMemory = std::max(mostMemory, socket.receiveMemory);
                if (socket.receiveMemory >= 16U * 1024U) {
                    mostBuffer = std::max(mostBuffer, socket.receiveBuffer);
                }
            }
        }
    };
    const auto floodOffered = [&](const attack::NetworkReport &r) {
        return static_cast<std::size_t>(r.floodLines) * stranger.floodLineBytes;
    };
    const std::size_t kLogBound = server::kWholeLogBytesPerMinute + 1024U * 1024U;
    const auto describeNetwork = [](const attack::NetworkReport &r) {
        std::string text = "tried " + std::to_string(r.tried) + ", greeted " + std::to_string(r.greeted) +
                           ", held " + std::to_string(r.heldNow) + ", ended by the server " +
                           std::to_string(r.endedByServer) + ", flood lines " + std::to_string(r.floodLines) +
                           ", odd " + std::to_string(r.odd) + "; refusals:";
        for (const auto &[answer, count] : r.refusals) {
            text += " " + std::to_string(count) + " x \"" + answer + "\"";
        }
        for (const std::string &oddity : r.oddities) {
            text += "; " + oddity;
        }
        return text;
    };

    // ---- The stranger's network takes its share; the rest is refused ----
    const std::size_t logAtStart = ts::readFile(log_).size() + server.err.text().size();
    attack::NetworkAttacker attacker(stranger);
    ASSERT_TRUE(watch.until(
        [&] {
            lookAtMemory();
            return attacker.report().established;
        },
        60s))
        << describeNetwork(attacker.report());
    const auto establishedAt = ts::Clock::now();
    attack::NetworkReport r = attacker.report();
    EXPECT_EQ(r.odd, 0) << describeNetwork(r);
    EXPECT_EQ(r.greeted, share) << describeNetwork(r);
    // Every other /64 heard why: never a silent close.
    ASSERT_EQ(r.refusals.size(), 1U) << describeNetwork(r);
    EXPECT_EQ(r.refusals.begin()->first, busy);
    EXPECT_GE(r.refusals.begin()->second, stranger.blocks - share) << describeNetwork(r);
    // The network's first refusal is told with its cap; the rest are counted
    // against the network and told as a count, not once per fresh /64.
    const std::string capLine = ": " + std::to_string(share) + " connections from its network " + strangerNetwork +
                                " (--max-per-network)\n";
    EXPECT_NE(lt::waitForLineInFile(log_, "server: busy: refused connection from " + stranger.network + ":",
                                    capLine),
              "")
        << log().substr(0, 4096);

    // ---- Honest users come, are greeted and store the largest image ----
    std::vector<ts::Connection> honest;
    for (int i = 0; i < 20; ++i) {
        honest.push_back(lt::connectTo(kServerAddress, kUserAddress));
    }
    honest.push_back(lt::connectTo("::1", consoleUser));
    for (ts::Connection &connection : honest) {
        EXPECT_EQ(connection.receiveExactly(proto::kGreeting.size()), proto::kGreeting);
        connection.send("hello\n");
        EXPECT_EQ(connection.receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    }
    ASSERT_TRUE(userUploads(kServerAddress, "nat").has_value());
    ASSERT_TRUE(userUploads(consoleUser, "console").has_value());
    EXPECT_EQ(ut::upload(honest.front(), "natheld.jpg", image_), "ACKACK");
    EXPECT_EQ(ut::upload(honest.back(), "consoleheld.jpg", image_), "ACKACK");
    for (const char *name : {"nat.jpg", "console.jpg", "natheld.jpg", "consoleheld.jpg"}) {
        EXPECT_TRUE(storedWhole(name)) << name;
    }

    // ---- The attack goes on: the silent readers' bytes pile up, newcomers churn ----
    EXPECT_TRUE(watch.until(
        [&] {
            lookAtMemory();
            return ts::Clock::now() - establishedAt >= 15s && attacker.report().newcomers >= 20 &&
                   floodOffered(attacker.report()) > kLogBound;
        },
        60s))
        << describeNetwork(attacker.report());
    r = attacker.report();
    EXPECT_EQ(r.odd, 0) << describeNetwork(r);
    // A place of the network comes free only when the server ends one of its
    // connections (a silent reader, 30 s after its replies stopped being
    // taken); a newcomer may then have it, never more.
    EXPECT_LE(r.greeted - share, r.endedByServer) << describeNetwork(r);
    EXPECT_LE(r.heldNow, share);
    EXPECT_GT(r.floodLines, 0);
    EXPECT_LE(mostBuffer, 64U * 1024U) << "the receive buffer of a socket of the stranger's that holds bytes";
    EXPECT_LE(mostMemory, 80U * 1024U) << "kernel memory for bytes a socket of the stranger's has not read";
    EXPECT_GE(mostMemory, 16U * 1024U) << "the silent readers never piled anything up";

    // ---- The honest users stayed connected throughout ----
    for (std::size_t i = 0; i < honest.size(); ++i) {
        SCOPED_TRACE("honest connection " + std::to_string(i));
        EXPECT_EQ(honest[i].receiveSome(0ms), "") << "the server sent something unasked";
        EXPECT_FALSE(honest[i].closed());
        honest[i].send("still here\n");
        EXPECT_EQ(honest[i].receiveExactly(proto::kUnknownCommandReply.size()), proto::kUnknownCommandReply);
    }
    const std::string text = log();
    EXPECT_EQ(lt::countIn(text, "server: made room:"), 0) << "the server was never full";
    // Never cut and back again: at most its two connections (a line may be
    // left out once the flood has spent the whole log's budget).
    EXPECT_LE(lt::countIn(text, "server: got connection from " + consoleUser + "\n"), 2);
    // The whole log grows by at most its budget for each minute begun since
    // the server started (a minute counts from its first line), with room
    // for the summaries, the stored uploads' lines (always written) and a
    // line of each process that charged the budget just as it ran out; the
    // flood of 200 blocks, each within its own share, offered more.
    const auto runSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(ts::Clock::now() - startedAt_).count();
    const std::size_t minutesBegun = static_cast<std::size_t>(runSeconds / 60) + 1;
    const std::size_t logGrown = ts::readFile(log_).size() + server.err.text().size() - logAtStart;
    EXPECT_LE(logGrown, minutesBegun * kLogBound) << "in " << runSeconds << " s; the flood offered "
                                                  << floodOffered(r) << " bytes";

    // ---- The stranger leaves: every process, every place comes back ----
    attacker.leave();
    honest.clear();
    EXPECT_TRUE(watch.until([&] { return ts::childrenOf(server.pid()).empty(); }, 20s))
        << ts::childrenOf(server.pid()).size() << " serving processes left";
    const Listing l = listing(store_);
    EXPECT_EQ(l.names, (std::vector<std::string>{"console.jpg", "consoleheld.jpg", "nat.jpg", "natheld.jpg"}));
    EXPECT_EQ(l.temporaries, 0U);
    // The network is welcome again.
    ts::Connection again = lt::connectTo("::1", stranger.network + ":ffff::1");
    EXPECT_EQ(again.receiveExactly(proto::kGreeting.size()), proto::kGreeting);
    again.send("quit");
    EXPECT_TRUE(again.waitClosed());
    std::printf("network attack: %d connections from %d /64s of %s, %d greeted, %d told busy, %d ended by the "
                "server; %ld flood lines from %d blocks; kernel memory of a socket of the stranger's at most %u "
                "bytes (buffer %u); the log grew %zu bytes while the flood offered %zu\n",
                r.tried, r.tried, strangerNetwork.c_str(), r.greeted, r.tried - r.greeted, r.endedByServer,
                r.floodLines, stranger.floodBlocks, mostMemory, mostBuffer, logGrown, floodOffered(r));

    server.kill(SIGTERM);
    EXPECT_EQ(server.waitExit(), std::optional<int>(0));
    EXPECT_EQ(server.err.text().find("Sanitizer"), std::string::npos) << server.err.text();
}

INSTANTIATE_TEST_SUITE_P(Store, AttackFromOneAddress,
                         ::testing::Values(Incoming::UnnamedFiles, Incoming::NamedTemporaries),
                         [](const ::testing::TestParamInfo<Incoming> &info) {
                             return info.param == Incoming::UnnamedFiles ? "UnnamedFiles" : "NamedTemporaries";
                         });

} // namespace
