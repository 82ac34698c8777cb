// Two servers on hosts of their own storing through their own mounts of one
// replica-3 GlusterFS volume, behind HAProxy, with the faults such a store
// brings: bricks killed, a link cut, bricks back. Each case is judged from
// the bricks themselves, after the faults have ended and the volume has
// healed: every upload a client was told "ACK" for is whole on all three
// bricks, a refused one left no name, and no temporary is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GlusterSupport.hpp"

namespace {

using namespace scaleout;

constexpr std::string_view kTemporaryPrefix = ".incoming-";
// deploy/haproxy.cfg's agent-port.
constexpr int kAgentPort = 26387;
// Each upload's bytes come from its number: a failure can be replayed.
constexpr std::uint32_t kSeedBase = 2600;

std::string verdictText(const UploadOutcome &outcome)
{
    return outcome.ack ? "ACK" : outcome.rst ? "RST" : outcome.lost ? "lost" : "none";
}

class StoredThroughGlusterFs : public ::testing::Test {
protected:
    void SetUp() override
    {
        try {
            // The servers answer the balancer's agent check, as deployed.
            arrangement_.emplace(std::vector<std::string>{"--agent-port=" + std::to_string(kAgentPort)});
        } catch (const NoCluster &missing) {
            GTEST_SKIP() << "GlusterFS arrangement not available: " << missing.why;
        } catch (const NoNamespaces &missing) {
            GTEST_SKIP() << "GlusterFS arrangement needs namespaces: " << missing.why;
        }
        // For the record only (speed is measured in bench/, never judged here).
        RecordProperty("up_milliseconds", static_cast<int>(arrangement_->upTime().count()));
        driver_.emplace(arrangement_->clients(), arrangement_->clientDir(), 32);
    }

    void TearDown() override
    {
        if (arrangement_ && HasFailure()) {
            std::printf("%s\n", arrangement_->logs().c_str());
        }
        driver_.reset();
        arrangement_.reset();
    }

    // An upload of `size` bytes of its own, held at the name prompt when
    // `hold`; named `name` when given, else by its number.
    Upload &queue(std::size_t size, bool hold = false, const std::string &name = {})
    {
        Upload &upload = driver_->add(ts::randomBytes(size, kSeedBase + nextSeed_++), hold);
        if (!name.empty()) {
            upload.answer = name;
        }
        return upload;
    }

    bool allPrompted(const std::vector<Upload *> &uploads, std::chrono::milliseconds wait)
    {
        return driver_->runUntil(
            [&] { return std::all_of(uploads.begin(), uploads.end(), [](Upload *u) { return u->prompted; }); },
            wait);
    }

    // A ceiling that grows with the uploads waited for, not a pace: on two
    // loaded CPUs under the sanitizers a few hundred uploads take minutes.
    void finishAll()
    {
        const auto ceiling = 90s + 250ms * static_cast<int>(driver_->uploads().size());
        ASSERT_TRUE(driver_->drain(std::chrono::duration_cast<std::chrono::milliseconds>(ceiling)))
            << driver_->unfinished();
    }

    bool wholeOn(int brick, const std::string &name, const std::string &content)
    {
        const std::string path = arrangement_->storage(brick).brickPath(name);
        return ts::fileExists(path) && ts::readFile(path) == content;
    }

    bool absentEverywhere(const std::string &name)
    {
        for (int brick = 0; brick < kStorageHosts; ++brick) {
            if (ts::fileExists(arrangement_->storage(brick).brickPath(name))) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::string> temporaries()
    {
        std::vector<std::string> found;
        for (int brick = 0; brick < kStorageHosts; ++brick) {
            for (const std::string &name : ts::listDir(arrangement_->storage(brick).brick())) {
                if (name.rfind(kTemporaryPrefix, 0) == 0) {
                    found.push_back("brick " + std::to_string(brick + 1) + ": " + name);
                }
            }
        }
        return found;
    }

    // The faults are over: every brick runs, every link is up, the volume
    // has healed; then each upload is judged on all three bricks.
    void judgeAfterTheFaults()
    {
        for (int i = 0; i < kStorageHosts; ++i) {
            arrangement_->mendLink(i);
        }
        arrangement_->restartBricks();
        std::string listing;
        ASSERT_TRUE(arrangement_->heal(90s, listing)) << "the volume did not heal:\n" << listing;
        for (const auto &upload : driver_->uploads()) {
            const UploadOutcome outcome = outcomeOf(*upload);
            EXPECT_TRUE(outcome.ack || outcome.rst || outcome.lost)
                << "a client ended with neither a verdict nor a reported loss: " << upload->transcript();
            if (!outcome.ack || unique_.count(upload->storedName()) == 0) {
                continue;
            }
            for (int brick = 0; brick < kStorageHosts; ++brick) {
                EXPECT_TRUE(wholeOn(brick, upload->storedName(), upload->content))
                    << upload->storedName() << " was acknowledged but is not whole on brick " << brick + 1 << ": "
                    << upload->transcript();
            }
        }
        // A temporary whose removal failed while the volume was gone is
        // removed by its serving process's last tries or, once that process
        // has ended, by its listener's sweep, which comes round every
        // minute.
        std::vector<std::string> left;
        const bool clean = driver_->runUntil(
            [&] {
                left = temporaries();
                return left.empty();
            },
            80s);
        EXPECT_TRUE(clean) << "temporaries left after the faults ended: " << ::testing::PrintToString(left);
    }

    // Uploads with names of their own, judged one by one in the end.
    Upload &queueUnique(std::size_t size, bool hold = false)
    {
        Upload &upload = queue(size, hold);
        unique_.insert(upload.storedName());
        return upload;
    }

    std::optional<StorageArrangement> arrangement_;
    std::optional<UploadDriver> driver_;
    std::set<std::string> unique_;
    std::uint32_t nextSeed_ = 0;
};

TEST_F(StoredThroughGlusterFs, UploadsThroughBothServersAtOnceAreWholeOnEveryBrick)
{
    for (int i = 0; i < 12; ++i) {
        queueUnique(100000 + 150000 * static_cast<std::size_t>(i));
    }
    finishAll();
    for (const auto &upload : driver_->uploads()) {
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
    }
    for (int i = 0; i < kStoringServers; ++i) {
        EXPECT_NE(arrangement_->server(i).log().find("got connection from " + std::string{kClientsAddress}),
                  std::string::npos)
            << serverName(i) << " served none of the uploads";
    }
    judgeAfterTheFaults();
}

// The same name through both servers at the same moment, round after
// round: each server replaces the name the other has just stored.
TEST_F(StoredThroughGlusterFs, TheSameNameThroughBothServersHoldsOneWholeUpload)
{
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "same";
        std::vector<Upload *> pair{&queue(300000, true, name), &queue(300000, true, name)};
        // Both connected before either names its file: the balancer gives
        // the second to the other server (fewest sessions).
        ASSERT_TRUE(allPrompted(pair, 20s)) << pair[0]->transcript() << pair[1]->transcript();
        for (Upload *upload : pair) {
            driver_->release(*upload);
        }
        finishAll();
        std::vector<const std::string *> acknowledged;
        for (Upload *upload : pair) {
            // Nothing is wrong with either: a name the other host is
            // replacing is no reason to refuse.
            EXPECT_TRUE(upload->succeeded) << "round " << round << ": " << upload->transcript();
            if (upload->succeeded) {
                acknowledged.push_back(&upload->content);
            }
        }
        ASSERT_FALSE(acknowledged.empty()) << "round " << round << ": neither upload was stored";
        for (int brick = 0; brick < kStorageHosts; ++brick) {
            const std::string held = ts::readFile(arrangement_->storage(brick).brickPath("same.jpg"));
            EXPECT_TRUE(std::any_of(acknowledged.begin(), acknowledged.end(),
                                    [&](const std::string *content) { return *content == held; }))
                << "round " << round << ": brick " << brick + 1 << " holds " << held.size()
                << " bytes that are neither acknowledged upload";
        }
    }
    judgeAfterTheFaults();
}

// One brick of three is lost while the uploads run: the volume goes on
// with two, and every upload is stored.
TEST_F(StoredThroughGlusterFs, OneBrickKilledInTheMiddleOfUploadsLosesNone)
{
    std::vector<Upload *> held;
    for (int i = 0; i < 10; ++i) {
        held.push_back(&queueUnique(2000000, true));
    }
    ASSERT_TRUE(allPrompted(held, 20s)) << driver_->unfinished();
    for (std::size_t i = 0; i < held.size() / 2; ++i) {
        driver_->release(*held[i]);
    }
    driver_->step(100ms);
    arrangement_->storage(2).killBrick();
    for (std::size_t i = held.size() / 2; i < held.size(); ++i) {
        driver_->release(*held[i]);
    }
    finishAll();
    for (const Upload *upload : held) {
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
        for (int brick = 0; brick < 2; ++brick) {
            EXPECT_TRUE(wholeOn(brick, upload->storedName(), upload->content))
                << upload->storedName() << " on surviving brick " << brick + 1;
        }
    }
    judgeAfterTheFaults();
}

// Two bricks of three lost: the volume refuses writes. Uploads under way
// when it happens are stored whole or not at all; those that begin after
// it are refused, and no name appears for them.
TEST_F(StoredThroughGlusterFs, TwoBricksKilledRefuseUploadsAndLeaveNoName)
{
    std::vector<Upload *> running;
    std::vector<Upload *> later;
    for (int i = 0; i < 8; ++i) {
        running.push_back(&queueUnique(4000000, true));
        later.push_back(&queueUnique(500000, true));
    }
    std::vector<Upload *> all = running;
    all.insert(all.end(), later.begin(), later.end());
    ASSERT_TRUE(allPrompted(all, 30s)) << driver_->unfinished();
    for (Upload *upload : running) {
        driver_->release(*upload);
    }
    driver_->step(100ms);
    arrangement_->storage(1).killBrick();
    arrangement_->storage(2).killBrick();
    for (Upload *upload : later) {
        driver_->release(*upload);
    }
    finishAll();
    for (const Upload *upload : running) {
        const UploadOutcome outcome = outcomeOf(*upload);
        if (outcome.ack) {
            EXPECT_TRUE(wholeOn(0, upload->storedName(), upload->content)) << upload->transcript();
            continue;
        }
        // Refused: no name, or where the bricks went between its rename
        // reaching the one left and the answer reaching the server (which
        // can then neither know nor undo it), its whole file: never a part.
        for (int brick = 0; brick < kStorageHosts; ++brick) {
            if (ts::fileExists(arrangement_->storage(brick).brickPath(upload->storedName()))) {
                EXPECT_TRUE(wholeOn(brick, upload->storedName(), upload->content))
                    << "a refused upload left part of its file on brick " << brick + 1 << ": "
                    << upload->transcript();
            }
        }
    }
    for (const Upload *upload : later) {
        const UploadOutcome outcome = outcomeOf(*upload);
        EXPECT_FALSE(outcome.ack) << "stored with two bricks of three gone: " << upload->transcript();
        EXPECT_TRUE(outcome.rst) << upload->transcript();
        EXPECT_TRUE(absentEverywhere(upload->storedName())) << upload->transcript();
    }
    judgeAfterTheFaults();
}

// A brick's link cut for longer than a client waits in silence: the volume
// stalls until the other bricks give up on it (network.ping-timeout), then
// goes on with two. The stall is shorter than the clients' waits, so each
// client is told "ACK", and only for a file whole on the two bricks left.
TEST_F(StoredThroughGlusterFs, ABricksLinkCutStallsUploadsThatAreThenStoredWhole)
{
    constexpr auto kCut = 35s; // beyond the client's 30 s of silence
    for (int i = 0; i < 8; ++i) {
        queueUnique(1000000, true);
    }
    std::vector<Upload *> held;
    for (const auto &upload : driver_->uploads()) {
        held.push_back(upload.get());
    }
    ASSERT_TRUE(allPrompted(held, 20s)) << driver_->unfinished();
    const auto cut = ts::Clock::now();
    arrangement_->cutLink(2);
    for (Upload *upload : held) {
        driver_->release(*upload);
    }
    // Each client ends by itself: with its verdict, or once its server has
    // been silent for 30 s; the link stays cut meanwhile.
    ASSERT_TRUE(driver_->drain(120s)) << driver_->unfinished();
    for (const Upload *upload : held) {
        const UploadOutcome outcome = outcomeOf(*upload);
        std::printf("link cut: %s told %s\n", upload->storedName().c_str(), verdictText(outcome).c_str());
        EXPECT_TRUE(outcome.ack) << upload->transcript();
        if (outcome.ack) {
            for (int brick = 0; brick < 2; ++brick) {
                EXPECT_TRUE(wholeOn(brick, upload->storedName(), upload->content))
                    << upload->storedName() << " acknowledged but not whole on brick " << brick + 1;
            }
        }
    }
    // Still cut: the volume stays usable.
    Upload &during = queueUnique(200000);
    ASSERT_TRUE(driver_->drain(120s)) << driver_->unfinished();
    EXPECT_TRUE(during.succeeded) << during.transcript();
    std::this_thread::sleep_until(cut + kCut);
    judgeAfterTheFaults();
}

// A brick lost and back: what was stored meanwhile reaches it by healing,
// and the next uploads are stored on all three.
TEST_F(StoredThroughGlusterFs, ABrickBackIsHealedAndTheNextUploadsWork)
{
    arrangement_->storage(1).killBrick();
    std::vector<Upload *> before;
    for (int i = 0; i < 6; ++i) {
        before.push_back(&queueUnique(400000));
    }
    finishAll();
    for (const Upload *upload : before) {
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
        EXPECT_FALSE(ts::fileExists(arrangement_->storage(1).brickPath(upload->storedName())))
            << "stored on a brick that was not running";
    }
    arrangement_->restartBricks();
    std::string listing;
    ASSERT_TRUE(arrangement_->heal(60s, listing)) << listing;
    for (const Upload *upload : before) {
        EXPECT_TRUE(wholeOn(1, upload->storedName(), upload->content)) << upload->storedName() << " not healed";
    }
    std::vector<Upload *> after;
    for (int i = 0; i < 6; ++i) {
        after.push_back(&queueUnique(400000));
    }
    finishAll();
    for (const Upload *upload : after) {
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
        for (int brick = 0; brick < kStorageHosts; ++brick) {
            EXPECT_TRUE(wholeOn(brick, upload->storedName(), upload->content)) << upload->storedName();
        }
    }
    judgeAfterTheFaults();
}

// A server whose mount has lost the volume still greets everyone but can
// store nothing: its agent check says "down", the balancer takes it out,
// and every upload goes to the other server and is stored.
TEST_F(StoredThroughGlusterFs, TheBalancerTakesOutAServerWhoseMountFailed)
{
    arrangement_->killMount(0);
    ASSERT_TRUE(arrangement_->waitForStatus(0, "DOWN (agent)", 30s))
        << "status " << arrangement_->stats()[serverName(0)].status;
    for (int i = 0; i < 6; ++i) {
        queueUnique(300000);
    }
    finishAll();
    for (const auto &upload : driver_->uploads()) {
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
    }
    EXPECT_NE(arrangement_->server(0).log().find("agent check: the upload directory cannot take a file"),
              std::string::npos)
        << arrangement_->server(0).log();
    EXPECT_EQ(arrangement_->server(0).log().find("got connection from " + std::string{kClientsAddress}),
              std::string::npos)
        << "a client was sent to the server that cannot store";
}

// A server told to stop while a session is held tells the balancer to send
// no one new (the weight 0%) until the session ends: no new client goes to
// it, the held upload is still stored, and then the listener ends.
TEST_F(StoredThroughGlusterFs, AStoppingServerDrainsAndFinishesItsHeldUpload)
{
    Upload &held = queueUnique(500000, true);
    ASSERT_TRUE(allPrompted({&held}, 20s)) << held.transcript();
    // The balancer knows which server has the session (a server's log line
    // about it may come after the greeting).
    const auto sessions = arrangement_->stats();
    const int stopping = sessions.at(serverName(0)).current == 1 ? 0 : 1;
    ASSERT_EQ(sessions.at(serverName(stopping)).current, 1) << "no server holds the session";
    ServerHost &server = arrangement_->server(stopping);
    ASSERT_EQ(::kill(server.listenerPid(), SIGTERM), 0);
    std::string answer;
    const bool drained = driver_->runUntil(
        [&] {
            answer.clear();
            (void)arrangement_->clients().run("socat -T 2 - TCP:" + serverAddress(stopping) + ":" +
                                                  std::to_string(kAgentPort) + " </dev/null",
                                              &answer);
            return answer == "0%\n";
        },
        10s);
    EXPECT_TRUE(drained) << "the agent said: " << answer << server.log();
    // Once the balancer has heard it, the next clients go to the other
    // server. They are placed when they connect: the held upload is let go
    // then, well within the stopping server's wait for its sessions.
    ASSERT_TRUE(driver_->runUntil([&] { return arrangement_->stats()[serverName(stopping)].weight == 0; }, 10s))
        << "weight " << arrangement_->stats()[serverName(stopping)].weight;
    std::vector<Upload *> next;
    for (int i = 0; i < 4; ++i) {
        next.push_back(&queueUnique(200000, true));
    }
    ASSERT_TRUE(allPrompted(next, 30s)) << driver_->unfinished();
    driver_->release(held);
    for (Upload *upload : next) {
        driver_->release(*upload);
    }
    finishAll();
    for (const auto &upload : driver_->uploads()) {
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
    }
    const std::string log = server.log();
    std::size_t served = 0;
    for (std::size_t at = log.find("got connection from"); at != std::string::npos;
         at = log.find("got connection from", at + 1)) {
        ++served;
    }
    EXPECT_EQ(served, 1U) << "a client was sent to the stopping server:\n" << log;
    EXPECT_TRUE(driver_->runUntil([&] { return processGone(server.listenerPid()); }, 20s))
        << "the listener did not end once its session had";
    EXPECT_NE(server.log().find("server: every session has ended; the listener ends\n"), std::string::npos)
        << server.log();
    judgeAfterTheFaults();
}

// A server's mount dies while uploads come without pause: the first upload
// that finds the store gone makes the agent answer "down", and the balancer,
// asking every 250 ms, takes the server out after a few refusals, not the
// hundreds a server that fails at once would get from leastconn meanwhile.
TEST_F(StoredThroughGlusterFs, AServerWhoseMountDiesUnderLoadIsTakenOutAfterAFewRefusals)
{
    [[maybe_unused]] constexpr std::size_t kMostRefused = 20;
    for (int i = 0; i < 400; ++i) {
        queueUnique(20000);
    }
    // Under way on both servers first.
    ASSERT_TRUE(driver_->runUntil([&] { return driver_->finishedCount(0) >= 20; }, 60s)) << driver_->unfinished();
    arrangement_->killMount(0);
    std::string status;
    const bool out = driver_->runUntil(
        [&] {
            status = arrangement_->stats()[serverName(0)].status;
            return status == "DOWN (agent)";
        },
        30s);
    ASSERT_TRUE(out) << "status " << status << "\n" << arrangement_->server(0).log();
    finishAll();
    std::size_t refused = 0;
    for (const auto &upload : driver_->uploads()) {
        const UploadOutcome outcome = outcomeOf(*upload);
        refused += outcome.rst ? 1 : 0;
        EXPECT_TRUE(outcome.ack || outcome.rst) << upload->transcript();
    }
    std::printf("mount killed under load: %zu uploads refused before the balancer took the server out\n", refused);
    RecordProperty("refused_before_down", static_cast<int>(refused));
    // How many come in before the balancer's next agent check is a figure of
    // the machine's speed: it is held to its bound where figures are
    // measured, in the build without sanitizers; under them the server must
    // still be taken out, with every upload answered whole.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(refused, kMostRefused);
#endif
    // The agent told "down" for the store's end, from an upload's failure or
    // from its probe, whichever met the dead mount first (on a loaded
    // machine the probe may; the bound above shows the uploads' way).
    EXPECT_NE(arrangement_->server(0).log().find("agent check: the upload directory cannot take a file ("),
              std::string::npos)
        << arrangement_->server(0).log();
    // The stored ones are judged on the bricks, with every mount back.
    arrangement_->remount(0);
    unique_.clear();
    for (const auto &upload : driver_->uploads()) {
        if (upload->succeeded) {
            unique_.insert(upload->storedName());
        }
    }
    judgeAfterTheFaults();
    // A refused upload left no name, or, where the mount died between its
    // rename reaching the bricks and the answer reaching the server (which
    // then can neither know nor undo it), its whole file: never a part.
    for (const auto &upload : driver_->uploads()) {
        if (!outcomeOf(*upload).rst || absentEverywhere(upload->storedName())) {
            continue;
        }
        for (int brick = 0; brick < kStorageHosts; ++brick) {
            EXPECT_TRUE(wholeOn(brick, upload->storedName(), upload->content))
                << "a refused upload left part of its file on brick " << brick + 1 << ": " << upload->transcript();
        }
    }
}

// The volume mounted again on a server host whose mount died: the server,
// whose working directory is the dead mount, opens the directory again by
// its path and is back without a restart.
TEST_F(StoredThroughGlusterFs, AServerWhoseMountIsMadeAgainIsBackWithoutARestart)
{
    arrangement_->killMount(0);
    ASSERT_TRUE(arrangement_->waitForStatus(0, "DOWN (agent)", 30s))
        << "status " << arrangement_->stats()[serverName(0)].status;
    arrangement_->remount(0);
    ASSERT_TRUE(arrangement_->waitForStatus(0, "UP", 30s))
        << "status " << arrangement_->stats()[serverName(0)].status << "\n" << arrangement_->server(0).log();
    const std::string log = arrangement_->server(0).log();
    EXPECT_NE(log.find("agent check: the upload directory " + arrangement_->mountPoint(0) + " is opened again"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("agent check: the upload directory takes files again: the balancer is told up"),
              std::string::npos)
        << log;
    EXPECT_EQ(arrangement_->server(0).starts(), 1) << "restarted";
    // Held until both have one: the balancer gives each server sessions.
    std::vector<Upload *> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(&queueUnique(300000, true));
    }
    ASSERT_TRUE(allPrompted(held, 20s)) << driver_->unfinished();
    for (Upload *upload : held) {
        driver_->release(*upload);
    }
    finishAll();
    for (const Upload *upload : held) {
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
    }
    EXPECT_NE(arrangement_->server(0).log().find("got connection from " + std::string{kClientsAddress}),
              std::string::npos)
        << "the server back served no upload";
    judgeAfterTheFaults();
}

// A server host's link to the balancer cut with sessions open on it: the
// agent cannot be asked and that changes nothing, so the ordinary health
// check takes the server out (inter, timeout check and fall bound it); the
// other server takes every new upload meanwhile, and the uploads caught on
// the cut host end, once the link is back, refused or stored whole, none
// lost.
TEST_F(StoredThroughGlusterFs, AServerHostsLinkCutIsTakenOutByTheHealthCheckAndLosesNoUpload)
{
    std::vector<Upload *> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(&queueUnique(1000000, true));
    }
    ASSERT_TRUE(allPrompted(held, 20s)) << driver_->unfinished();
    arrangement_->cutServerLink(0);
    const auto cut = ts::Clock::now();
    for (Upload *upload : held) {
        driver_->release(*upload);
    }
    std::string status;
    const bool out = driver_->runUntil(
        [&] {
            status = arrangement_->stats()[serverName(0)].status;
            return status == "DOWN";
        },
        30s);
    const auto tookOut = std::chrono::duration_cast<std::chrono::milliseconds>(ts::Clock::now() - cut);
    std::printf("server host's link cut: the health check took it out after %lld ms\n",
                static_cast<long long>(tookOut.count()));
    RecordProperty("taken_out_milliseconds", static_cast<int>(tookOut.count()));
    EXPECT_TRUE(out) << "status " << status;
    std::vector<Upload *> during;
    for (int i = 0; i < 4; ++i) {
        during.push_back(&queueUnique(200000));
    }
    EXPECT_TRUE(driver_->runUntil(
        [&] { return std::all_of(during.begin(), during.end(), [](Upload *u) { return u->finished; }); }, 20s))
        << driver_->unfinished();
    arrangement_->mendServerLink(0);
    finishAll();
    for (const Upload *upload : during) {
        EXPECT_TRUE(upload->succeeded) << "the other server did not take it: " << upload->transcript();
    }
    for (const Upload *upload : held) {
        const UploadOutcome outcome = outcomeOf(*upload);
        std::printf("server link cut: %s told %s\n", upload->storedName().c_str(), verdictText(outcome).c_str());
        EXPECT_TRUE(outcome.ack || outcome.rst) << upload->transcript();
        if (outcome.rst) {
            EXPECT_TRUE(absentEverywhere(upload->storedName())) << upload->transcript();
            unique_.erase(upload->storedName());
        }
    }
    judgeAfterTheFaults();
}

} // namespace
