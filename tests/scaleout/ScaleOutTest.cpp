// The scaled-out deployment, with the real programs: HAProxy configured as
// deploy/haproxy.cfg ships, three servers on hosts of their own storing into
// one directory, and real clients on another host connecting by the
// balancer's address. Each case runs twice: with the servers' unnamed
// temporary files, and as on a file system without them (NFS), where named
// temporary files of several hosts share the directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ScaleOutSupport.hpp"

namespace {

using namespace scaleout;
using ts::Clock;

// The largest image a server stores.
constexpr std::size_t kMaxImageSize = 5848900;

std::uint32_t baseSeed()
{
    static const std::uint32_t seed = [] {
        const char *given = std::getenv("SCALEOUT_SEED");
        const std::uint32_t value =
            given != nullptr ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
        std::printf("scale-out: seed %u (replay: SCALEOUT_SEED=%u)\n", value, value);
        return value;
    }();
    return seed;
}

// Random file contents, eight bytes per step: the suite writes hundreds of
// megabytes of them, also under the sanitizers.
std::string randomFile(std::size_t size, std::uint64_t seed)
{
    std::string bytes(size, '\0');
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < size; i += sizeof state) {
        // splitmix64
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
        z ^= z >> 31U;
        std::memcpy(bytes.data() + i, &z, std::min(sizeof z, size - i));
    }
    return bytes;
}

// The host field of ".incoming-<host>-<pidns>-<pid>-<random>", read from
// the right.
// What the store holds besides the probes of running servers, one of which
// may be caught between its making and its removal at any moment.
std::vector<std::string> namesBesidesProbes(const std::string &dir)
{
    std::vector<std::string> names = ts::listDir(dir);
    std::erase_if(names, [](const std::string &name) { return name.starts_with(".probe-"); });
    return names;
}

std::string temporaryFileHost(const std::string &name)
{
    std::string rest = name.substr(std::string{".incoming-"}.size());
    for (int field = 0; field < 3; ++field) {
        const std::size_t dash = rest.rfind('-');
        if (dash == std::string::npos || dash == 0) {
            return {};
        }
        rest.resize(dash);
    }
    return rest;
}

long countLines(const std::string &text, const std::string &line)
{
    long count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) {
        count += at == 0 || text[at - 1] == '\n' ? 1 : 0;
    }
    return count;
}

class ScaleOut : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        try {
            // Each server answers the agent check the balancer asks, as
            // deployed.
            arrangement_.emplace(GetParam(), std::vector<std::string>{"--agent-port=26387"});
        } catch (const NoNamespaces &missing) {
            GTEST_SKIP() << "scale-out test needs network namespaces: " << missing.why;
        }
        generator_.seed(baseSeed() ^ static_cast<std::uint32_t>(std::hash<std::string>{}(
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name())));
    }

    std::string randomContent(std::size_t size) { return randomFile(size, generator_()); }

    std::size_t randomSize(std::size_t largest)
    {
        return std::uniform_int_distribution<std::size_t>{1, largest}(generator_);
    }

    [[nodiscard]] std::string stored(const Upload &upload) const
    {
        return ts::readFile(arrangement_->storeDir() + "/" + upload.storedName());
    }

    [[nodiscard]] bool storedWhole(const Upload &upload) const
    {
        return ts::fileExists(arrangement_->storeDir() + "/" + upload.storedName()) &&
               stored(upload) == upload.content;
    }

    [[nodiscard]] bool absent(const Upload &upload) const
    {
        return !ts::fileExists(arrangement_->storeDir() + "/" + upload.storedName());
    }

    // Which server the balancer has given a client that has just connected:
    // the one whose count of open sessions went up.
    std::string serverGainingASession(UploadDriver &driver, Upload &upload,
                                      const std::map<std::string, ServerStat> &before)
    {
        if (!driver.runUntil([&] { return upload.prompted; }, 20s)) {
            ADD_FAILURE() << upload.transcript();
            return {};
        }
        for (const auto &[name, stat] : arrangement_->stats()) {
            const auto old = before.find(name);
            if (old != before.end() && stat.current == old->second.current + 1) {
                return name;
            }
        }
        ADD_FAILURE() << "no server gained the session of upload " << upload.id;
        return {};
    }

    // The server the balancer gave each client that lost its upload, from
    // the balancer's log. A session is
    // logged when it ends (every client here has ended). A client port can
    // come back for a later client once the earlier connection is gone, so
    // the sessions of one port are matched to its clients in the order they
    // were started: two connections of one port never overlap.
    std::map<const Upload *, std::string> serversOf(const UploadDriver &driver)
    {
        std::map<unsigned, std::vector<const Upload *>> byPort;
        std::set<unsigned> needed; // ports of clients that lost their upload
        for (const auto &upload : driver.uploads()) {
            if (upload->port) {
                byPort[*upload->port].push_back(upload.get());
                if (!upload->succeeded) {
                    needed.insert(*upload->port);
                }
            }
        }
        std::multimap<unsigned, std::string> sessions;
        const auto deadline = Clock::now() + 15s;
        for (;;) {
            sessions = arrangement_->sessionsByClientPort();
            const bool complete = std::all_of(needed.begin(), needed.end(), [&](unsigned port) {
                return sessions.count(port) >= byPort[port].size();
            });
            if (complete || Clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        std::map<const Upload *, std::string> servers;
        const std::string log = arrangement_->balancerLog();
        for (const unsigned port : needed) {
            std::vector<const Upload *> &uploads = byPort[port];
            std::sort(uploads.begin(), uploads.end(),
                      [](const Upload *a, const Upload *b) { return a->startOrder < b->startOrder; });
            const auto [first, last] = sessions.equal_range(port);
            if (static_cast<std::size_t>(std::distance(first, last)) != uploads.size()) {
                std::string info = arrangement_->askBalancer("show info");
                const std::size_t dropped = info.find("DroppedLogs");
                ADD_FAILURE() << "client port " << port << ": " << uploads.size() << " clients, "
                              << std::distance(first, last) << " sessions in the balancer's log ("
                              << (dropped == std::string::npos ? std::string{"?"} : info.substr(dropped, 20))
                              << ", " << std::count(log.begin(), log.end(), '\n') << " lines)";
                continue;
            }
            auto session = first;
            for (const Upload *upload : uploads) {
                servers[upload] = (session++)->second;
            }
        }
        return servers;
    }

    // Waits until the balancer's view of server `index` satisfies `done`;
    // the last view for a failure message.
    template <typename Condition>
    bool balancerSees(int index, Condition done, ServerStat &last, std::chrono::milliseconds wait = 30s)
    {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            last = arrangement_->stats()[serverName(index)];
            if (done(last) || Clock::now() >= deadline) {
                return done(last);
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // Clients connected one after another and held, each given to the
    // server with the fewest sessions: of `count`, how many went to server
    // `index`. Then they all upload and end.
    int clientsGivenTo(UploadDriver &driver, int index, int count)
    {
        std::vector<Upload *> held;
        int given = 0;
        for (int i = 0; i < count; ++i) {
            const auto before = arrangement_->stats();
            Upload &upload = driver.startNow(randomContent(100000), true);
            held.push_back(&upload);
            given += serverGainingASession(driver, upload, before) == serverName(index) ? 1 : 0;
        }
        for (Upload *upload : held) {
            driver.release(*upload);
        }
        EXPECT_TRUE(driver.drain(60s)) << driver.unfinished();
        for (const Upload *upload : held) {
            EXPECT_TRUE(upload->succeeded) << upload->transcript();
        }
        return given;
    }

    std::optional<Arrangement> arrangement_;
    std::mt19937_64 generator_;
};

// Many clients at once, spread over every server, each file stored whole.
TEST_P(ScaleOut, TwoHundredSimultaneousUploadsAreStoredWholeOnEveryServer)
{
    constexpr std::size_t kUploads = 200;
    constexpr std::size_t kAtOnce = 40;
    UploadDriver driver(*arrangement_, kAtOnce);
    for (std::size_t i = 0; i < kUploads; ++i) {
        // An empty image, a one-byte image and some of the largest among
        // files of random sizes.
        const std::size_t size = i == 0 ? 0 : i == 1 ? 1 : i % 50 == 2 ? kMaxImageSize : randomSize(400000);
        driver.add(randomContent(size));
    }
    ASSERT_TRUE(driver.drain(240s)) << "uploads still running:\n" << driver.unfinished();
    EXPECT_GE(driver.peakRunning(), 32U);

    std::vector<std::string> expected;
    for (const auto &upload : driver.uploads()) {
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
        EXPECT_EQ(upload->status, 0) << upload->transcript();
        EXPECT_TRUE(storedWhole(*upload)) << upload->storedName() << " differs from what was sent";
        expected.push_back(upload->storedName());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesBesidesProbes(arrangement_->storeDir()), expected) << "a temporary or stray file is left";

    // Every server took part, and each logged the clients by their own
    // address, one line per session, from the balancer's PROXY headers; the
    // balancer's health checks (every 2 s all along) left no line.
    const auto stats = arrangement_->stats();
    long sessions = 0;
    for (int i = 0; i < kServerCount; ++i) {
        const long total = stats.at(serverName(i)).total;
        EXPECT_GT(total, 0) << serverName(i) << " got no session";
        sessions += total;
        const std::string log = arrangement_->server(i).log();
        EXPECT_EQ(countLines(log, "server: got connection from "), total) << serverName(i) << "'s log:\n" << log;
        EXPECT_EQ(countLines(log, "server: got connection from " + std::string{kClientsAddress} + "\n"), total)
            << serverName(i) << "'s log:\n" << log;
        EXPECT_EQ(log.find("server: dropped"), std::string::npos) << serverName(i) << "'s log:\n" << log;
    }
    EXPECT_EQ(sessions, static_cast<long>(kUploads)) << "one session per client";
}

// A server dies in the middle of a run of uploads: only the uploads it was
// serving end, with nothing partial left; the balancer takes it out, every
// later upload goes to the others, and it comes back once restarted.
TEST_P(ScaleOut, KilledServerLosesOnlyItsOwnUploadsAndRejoinsWhenRestarted)
{
    enum Phase { BeforeKill, Killed, TakenOut, Rejoined };
    constexpr std::size_t kAtOnce = 32;
    UploadDriver driver(*arrangement_, kAtOnce);

    // Clients held at the name prompt: each is connected to a server the
    // balancer's counters name.
    constexpr int kHeld = 6;
    constexpr std::size_t kShrinkingSize = 3000000;
    constexpr std::size_t kShrunkSize = 1000000;
    std::vector<Upload *> held;
    std::vector<std::string> heldOn;
    for (int i = 0; i < kHeld; ++i) {
        const auto before = arrangement_->stats();
        Upload &upload = driver.startNow(randomContent(i == 0 ? kShrinkingSize : randomSize(400000)), true);
        held.push_back(&upload);
        heldOn.push_back(serverGainingASession(driver, upload, before));
        ASSERT_FALSE(heldOn.back().empty());
    }
    const std::string victimName = heldOn[0];
    int victim = -1;
    for (int i = 0; i < kServerCount; ++i) {
        if (serverName(i) == victimName) {
            victim = i;
        }
    }
    ASSERT_GE(victim, 0);
    Upload *idleOnVictim = nullptr;
    std::vector<Upload *> survivors;
    for (int i = 1; i < kHeld; ++i) {
        if (heldOn[static_cast<std::size_t>(i)] != victimName) {
            survivors.push_back(held[static_cast<std::size_t>(i)]);
        } else if (idleOnVictim == nullptr) {
            idleOnVictim = held[static_cast<std::size_t>(i)];
        }
    }
    ASSERT_NE(idleOnVictim, nullptr) << "the balancer gave " << victimName << " only one of " << kHeld;
    ASSERT_FALSE(survivors.empty());

    // The first held client's file shrinks after it was counted: its upload
    // stops a third of the way, and the server waits for the rest.
    Upload &shrinking = *held[0];
    ts::writeFile(arrangement_->clientDir() + "/" + shrinking.fileName(), shrinking.content.substr(0, kShrunkSize));

    // The stream of uploads goes on through every phase, up to kAtOnce at a
    // time; each phase queues its own share.
    auto queueUploads = [&](int count) {
        for (int i = 0; i < count; ++i) {
            driver.add(randomContent(i % 20 == 0 ? kMaxImageSize : randomSize(400000)));
        }
    };
    driver.setPhase(BeforeKill);
    queueUploads(60);
    ASSERT_TRUE(driver.runUntil([&] { return driver.finishedCount(BeforeKill) >= 30; }, 120s));

    // Kill the victim once the shrunk upload's bytes sit in its file.
    driver.release(shrinking);
    ServerHost &victimHost = arrangement_->server(victim);
    auto holdsPartialFile = [&] {
        for (const pid_t serving : ts::childrenOf(victimHost.listenerPid())) {
            const std::string fds = "/proc/" + std::to_string(serving) + "/fd";
            for (const auto &fd : procEntries(fds)) {
                char target[512] = {};
                const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
                struct stat st{};
                if (n > 0 && std::string(target).find(arrangement_->storeDir()) == 0 &&
                    ::stat((fds + "/" + fd).c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == kShrunkSize) {
                    return true;
                }
            }
        }
        return false;
    };
    ASSERT_TRUE(driver.runUntil(holdsPartialFile, 20s)) << shrinking.transcript();
    victimHost.kill();
    driver.setPhase(Killed);
    queueUploads(60);

    ASSERT_TRUE(driver.runUntil([&] { return arrangement_->stats()[victimName].status == "DOWN"; }, 30s))
        << "the health check did not take " << victimName << " out";
    driver.setPhase(TakenOut);
    driver.release(*idleOnVictim);
    for (Upload *survivor : survivors) {
        driver.release(*survivor);
    }
    queueUploads(40);
    ASSERT_TRUE(driver.runUntil([&] { return driver.finishedCount(TakenOut) >= 32; }, 120s));

    // What the victim left, the temporaries of its uploads and the file of
    // a probe killed with it, is held by no process now and unchanged from
    // here on: aged by an hour, as if the restart came that much later.
    // The restarted server, in a process-id namespace of its own as a
    // container started again is, must take them for what they are.
    std::vector<std::string> leftByTheVictim;
    for (const auto &name : ts::listDir(arrangement_->storeDir())) {
        if ((name.rfind(".incoming-", 0) == 0 && temporaryFileHost(name) == victimHost.hostName()) ||
            name.rfind(".probe-" + victimHost.hostName() + "-", 0) == 0) {
            leftByTheVictim.push_back(name);
        }
    }
    if (!leftByTheVictim.empty()) {
        const std::string touch = ts::findProgram({"/usr/bin/touch", "/bin/touch"});
        ASSERT_FALSE(touch.empty()) << "touch is not installed";
        std::vector<std::string> argv{touch, "-d", "1 hour ago"};
        for (const auto &name : leftByTheVictim) {
            argv.push_back(arrangement_->storeDir() + "/" + name);
        }
        std::string output;
        ASSERT_TRUE(ts::runToEnd(argv, &output)) << output;
    }
    if (GetParam()) {
        EXPECT_TRUE(std::any_of(leftByTheVictim.begin(), leftByTheVictim.end(),
                                [](const std::string &name) { return name.rfind(".incoming-", 0) == 0; }))
            << "the shrunk upload's temporary is not there";
    }
    arrangement_->restartServer(victim);
    queueUploads(40);
    ASSERT_TRUE(driver.runUntil([&] { return arrangement_->stats()[victimName].status == "UP"; }, 30s))
        << "the restarted " << victimName << " was not taken back";
    const long victimSessionsAtReturn = arrangement_->stats()[victimName].total;
    driver.setPhase(Rejoined);
    queueUploads(40);
    ASSERT_TRUE(driver.runUntil([&] { return driver.finishedCount(Rejoined) >= 32; }, 120s));
    driver.stopQueue();
    ASSERT_TRUE(driver.drain(120s)) << "uploads still running:\n" << driver.unfinished();

    // The clients the victim was serving saw their connection end: they
    // ended without the success line, and nothing of theirs was stored.
    for (Upload *lost : {&shrinking, idleOnVictim}) {
        EXPECT_FALSE(lost->succeeded) << lost->transcript();
        EXPECT_TRUE(absent(*lost)) << lost->storedName() << " was stored";
    }
    for (Upload *survivor : survivors) {
        EXPECT_TRUE(survivor->succeeded) << survivor->transcript();
        EXPECT_TRUE(storedWhole(*survivor)) << survivor->storedName();
    }

    // Every other upload succeeded, unless the victim was serving it when it
    // died; a file is never partial.
    const auto servers = serversOf(driver);
    std::set<std::string> expected;
    for (const auto &upload : driver.uploads()) {
        // The two lost on purpose are judged above; queued uploads that the
        // run did not need were never started.
        if (upload.get() == &shrinking || upload.get() == idleOnVictim || !upload->client) {
            continue;
        }
        if (upload->succeeded) {
            EXPECT_TRUE(storedWhole(*upload)) << upload->storedName() << " differs from what was sent";
            expected.insert(upload->storedName());
        } else {
            ASSERT_EQ(servers.count(upload.get()), 1U) << "no session for " << upload->transcript();
            const std::string &server = servers.at(upload.get());
            EXPECT_TRUE(upload->phase == BeforeKill && server == victimName)
                << "upload on " << server << " failed: " << upload->transcript();
            EXPECT_TRUE(absent(*upload) || storedWhole(*upload)) << upload->storedName() << " is partial";
            if (!absent(*upload)) {
                expected.insert(upload->storedName());
            }
        }
    }
    // What the run looked like, for the record: how many uploads each phase
    // started and lost, and how the clients that lost theirs ended.
    for (int phase = BeforeKill; phase <= Rejoined; ++phase) {
        std::size_t started = 0;
        std::size_t lost = 0;
        for (const auto &upload : driver.uploads()) {
            if (upload->client && upload->phase == phase) {
                ++started;
                lost += upload->succeeded ? 0 : 1;
            }
        }
        std::printf("phase %d: %zu uploads, %zu lost\n", phase, started, lost);
    }
    for (const auto &upload : driver.uploads()) {
        if (upload->client && !upload->succeeded) {
            const std::string &shown = upload->client->out.text();
            std::printf("lost upload %d ended with status %d; last output: %s; stderr: %s\n", upload->id,
                        upload->status.value_or(999),
                        shown.substr(shown.size() > 120 ? shown.size() - 120 : 0).c_str(),
                        upload->client->err.text().c_str());
        }
    }
    // Every upload after the return succeeded, and some were the victim's.
    EXPECT_GT(arrangement_->stats()[victimName].total, victimSessionsAtReturn)
        << victimName << " served no upload after it came back";

    // What is left besides the images: nothing. Unnamed files leave nothing
    // when their server is killed; named temporary files (the shrunk
    // upload's among them) and the file of a probe killed with them are the
    // victim's, and the victim, started again on its host in a new
    // process-id namespace, removed each at its start: no process held it
    // any more, and it was old.
    const std::string victimLog = victimHost.log();
    for (const auto &name : leftByTheVictim) {
        EXPECT_EQ(countLines(victimLog, "server: removed " + name + ", left by process "), 1)
            << name << " was not removed by the restarted " << victimHost.hostName() << ":\n" << victimLog;
    }
    for (const auto &name : ts::listDir(arrangement_->storeDir())) {
        EXPECT_EQ(expected.count(name), 1U) << "stray file " << name;
    }
}

// Two clients store under one name at the same moment through different
// servers: one whole file wins, never a mixture, and nothing else is left.
TEST_P(ScaleOut, SimultaneousUploadsUnderOneNameLeaveOneWholeFile)
{
    constexpr int kRounds = 3;
    UploadDriver driver(*arrangement_, 2);
    for (int round = 0; round < kRounds; ++round) {
        // The balancer gives the second client another server only when no
        // session of an earlier round still counts.
        const auto deadline = Clock::now() + 10s;
        auto idle = [&] {
            const auto stats = arrangement_->stats();
            return std::all_of(stats.begin(), stats.end(), [](const auto &entry) { return entry.second.current == 0; });
        };
        while (!idle() && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(idle()) << "sessions of round " << round - 1 << " still open";
        std::vector<Upload *> pair;
        std::vector<std::string> servers;
        for (int i = 0; i < 2; ++i) {
            const auto before = arrangement_->stats();
            Upload &upload = driver.startNow(randomContent(kMaxImageSize), true);
            upload.answer = "same";
            pair.push_back(&upload);
            servers.push_back(serverGainingASession(driver, upload, before));
        }
        ASSERT_NE(servers[0], servers[1]) << "both clients were given " << servers[0];
        driver.release(*pair[0]);
        driver.release(*pair[1]);
        ASSERT_TRUE(driver.drain(60s)) << driver.unfinished();
        for (Upload *upload : pair) {
            EXPECT_TRUE(upload->succeeded) << upload->transcript();
        }
        const std::string kept = ts::readFile(arrangement_->storeDir() + "/same.jpg");
        EXPECT_TRUE(kept == pair[0]->content || kept == pair[1]->content)
            << "round " << round << ": same.jpg is neither upload (" << kept.size() << " bytes)";
        EXPECT_EQ(namesBesidesProbes(arrangement_->storeDir()), std::vector<std::string>{"same.jpg"});
    }
}

// The shipped rolling restart, deploy/rolling-restart.sh, against the
// balancer's runtime API while uploads go on without pause: each server in
// turn is drained, restarted by the test once the script asks for it (SIGTERM
// to its listener, then a new one) and made ready again. No upload may fail,
// and every server must have been restarted once.
TEST_P(ScaleOut, RollingRestartThroughTheBalancerLosesNoUpload)
{
    constexpr std::size_t kAtOnce = 24;
    UploadDriver driver(*arrangement_, kAtOnce);
    auto queueUploads = [&](int count) {
        for (int i = 0; i < count; ++i) {
            driver.add(randomContent(i % 25 == 0 ? kMaxImageSize : randomSize(300000)));
        }
    };
    queueUploads(2 * static_cast<int>(kAtOnce));
    ASSERT_TRUE(driver.runUntil([&] { return driver.running() >= kAtOnce / 2; }, 60s));

    // The script asks for each restart with a file and waits for the
    // answer, so the test, which started every server, restarts them.
    ts::TempDir requests;
    const std::string restart =
        "echo \"$1 $2\" >\"$0/request.tmp\" && mv \"$0/request.tmp\" \"$0/request.$1\" && i=0 && "
        "while [ ! -e \"$0/done.$1\" ]; do i=$((i + 1)); [ $i -le 600 ] || exit 1; sleep 0.1; done";
    ts::ProcessOptions options;
    options.stdinFromPipe = false;
    ts::Process script({"/bin/bash", std::string{IT_SOURCE_DIR} + "/deploy/rolling-restart.sh", "--socket",
                        arrangement_->statsSocket(), "--drain-wait", "60", "--up-wait", "60", "--", "/bin/sh", "-c",
                        restart, requests.path()},
                       options);
    std::set<std::string> restarted;
    const auto deadline = Clock::now() + 300s;
    while (script.running() && Clock::now() < deadline) {
        // Uploads go on all the time.
        if (driver.running() < kAtOnce) {
            queueUploads(static_cast<int>(kAtOnce));
        }
        driver.step(50ms);
        script.out.pump(0ms);
        script.err.pump(0ms);
        for (int i = 0; i < kServerCount; ++i) {
            const std::string request = requests.file("request." + serverName(i));
            if (!ts::fileExists(request)) {
                continue;
            }
            ServerHost &host = arrangement_->server(i);
            EXPECT_EQ(ts::readFile(request), serverName(i) + " " + serverAddress(i) + ":26386\n");
            // No session is open at the balancer; its serving processes
            // are ending, or have ended.
            const auto ending = Clock::now() + 10s;
            while (!ts::childrenOf(host.listenerPid()).empty() && Clock::now() < ending) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(ts::childrenOf(host.listenerPid()).size(), 0U) << serverName(i) << " was not drained";
            EXPECT_EQ(host.terminate(), std::optional<int>(0)) << serverName(i);
            arrangement_->restartServer(i);
            restarted.insert(serverName(i));
            ASSERT_EQ(::unlink(request.c_str()), 0);
            ts::writeFile(requests.file("done." + serverName(i)), "");
        }
    }
    ASSERT_EQ(script.waitExit(1s), std::optional<int>(0)) << script.out.text() << script.err.text();
    EXPECT_EQ(restarted.size(), static_cast<std::size_t>(kServerCount)) << script.out.text();
    driver.stopQueue();
    ASSERT_TRUE(driver.drain(120s)) << "uploads still running:\n" << driver.unfinished();

    std::size_t uploads = 0;
    for (const auto &upload : driver.uploads()) {
        if (!upload->client) {
            continue;
        }
        ++uploads;
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
        EXPECT_TRUE(storedWhole(*upload)) << upload->storedName();
    }
    for (int i = 0; i < kServerCount; ++i) {
        ServerHost &host = arrangement_->server(i);
        EXPECT_EQ(host.starts(), 2) << serverName(i);
        // No client's session was left (the balancer counted none, the
        // script says so below); the balancer's own health check, one every
        // 2 s, may be in its moment of a session as the signal comes.
        const std::string stopLine = "server: SIGTERM: no longer accepting connections; sessions still in progress: ";
        const std::size_t at = host.log().find(stopLine);
        ASSERT_NE(at, std::string::npos) << serverName(i) << "'s log:\n" << host.log();
        EXPECT_LE(std::atoi(host.log().c_str() + at + stopLine.size()), 1) << serverName(i) << "'s log:\n"
                                                                            << host.log();
        EXPECT_EQ(arrangement_->stats()[serverName(i)].status, "UP");
    }
    for (int i = 0; i < kServerCount; ++i) {
        EXPECT_NE(script.out.text().find(serverName(i) + ": no sessions left"), std::string::npos) << script.out.text();
    }
    std::printf("%s%zu uploads during the rolling restart\n", script.out.text().c_str(), uploads);
    // Nothing partial or temporary is left.
    for (const auto &name : ts::listDir(arrangement_->storeDir())) {
        EXPECT_NE(name.rfind(".incoming-", 0), 0U) << name;
    }
}

// A restart as the service manager makes one, with a session held through
// the balancer: SIGTERM to the listener, which tells the balancer to send no
// one new while it waits for its session, then a new listener. The new one
// takes clients again within a few agent checks. An operator's own drain
// through the runtime API is another matter: neither the stop nor the new
// listener lifts it, only the operator does.
TEST_P(ScaleOut, ARestartWithASessionHeldTakesClientsAgainAndLeavesAnOperatorsDrainAlone)
{
    UploadDriver driver(*arrangement_, 8);
    const auto before = arrangement_->stats();
    Upload &held = driver.startNow(randomContent(300000), true);
    const std::string name = serverGainingASession(driver, held, before);
    int index = 0;
    while (index < kServerCount && serverName(index) != name) {
        ++index;
    }
    ASSERT_LT(index, kServerCount) << "no server took the held session";
    ServerHost &host = arrangement_->server(index);
    ASSERT_EQ(::kill(host.listenerPid(), SIGTERM), 0);
    ServerStat seen;
    EXPECT_TRUE(balancerSees(index, [](const ServerStat &s) { return s.weight == 0; }, seen))
        << name << " while stopping: " << seen.status << ", weight " << seen.weight << ", agent " << seen.agentStatus;
    // The held upload is stored; with its session the old listener ends.
    driver.release(held);
    ASSERT_TRUE(driver.drain(60s)) << driver.unfinished();
    EXPECT_TRUE(held.succeeded) << held.transcript();
    ASSERT_TRUE(driver.runUntil([&] { return processGone(host.listenerPid()); }, 20s)) << host.log();
    EXPECT_NE(host.log().find("server: every session has ended; the listener ends\n"), std::string::npos)
        << host.log();
    arrangement_->restartServer(index);
    const auto serving = [](const ServerStat &s) { return s.status == "UP" && s.weight > 0 && s.agentStatus == "L7OK"; };
    ASSERT_TRUE(balancerSees(index, serving, seen))
        << name << " after its restart: " << seen.status << ", weight " << seen.weight << ", agent " << seen.agentStatus;
    // With no session anywhere, each of three clients goes to a server with
    // none: one of them to the restarted server.
    EXPECT_EQ(clientsGivenTo(driver, index, kServerCount), 1) << name << " got no client after its restart";

    // The operator drains it; a restart meanwhile leaves that drain alone.
    EXPECT_EQ(arrangement_->askBalancer("set server image_servers/" + name + " state drain"), "\n");
    ASSERT_EQ(::kill(host.listenerPid(), SIGTERM), 0);
    ASSERT_TRUE(driver.runUntil([&] { return processGone(host.listenerPid()); }, 20s)) << host.log();
    // The balancer has found nothing to ask before the new listener comes.
    EXPECT_TRUE(balancerSees(index, [](const ServerStat &s) { return s.agentStatus != "L7OK"; }, seen))
        << name << " stopped: agent " << seen.agentStatus;
    arrangement_->restartServer(index);
    EXPECT_TRUE(balancerSees(index, [](const ServerStat &s) { return s.agentStatus == "L7OK"; }, seen))
        << name << " after its second restart: agent " << seen.agentStatus;
    EXPECT_NE(arrangement_->stats()[name].status.find("DRAIN"), std::string::npos)
        << name << " is no longer drained: " << arrangement_->stats()[name].status;
    EXPECT_EQ(clientsGivenTo(driver, index, kServerCount), 0) << name << " got a client while the operator drains it";
    // Lifted by the operator: it takes clients again.
    EXPECT_EQ(arrangement_->askBalancer("set server image_servers/" + name + " state ready"), "\n");
    ASSERT_TRUE(balancerSees(index, serving, seen)) << name << " made ready: " << seen.status;
    EXPECT_EQ(clientsGivenTo(driver, index, kServerCount), 1) << name << " got no client once made ready";
}

INSTANTIATE_TEST_SUITE_P(Storage, ScaleOut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string{"NamedTemporaryFiles"} : std::string{"UnnamedFiles"};
                         });

// ---- The PROXY header between the balancer and the servers ----

// The arrangement as deployed, with unnamed temporary files: what these
// cases look at is the same with either.
class ScaleOutProxyHeader : public ::testing::Test {
protected:
    void SetUp() override
    {
        try {
            arrangement_.emplace(false);
        } catch (const NoNamespaces &missing) {
            GTEST_SKIP() << "scale-out test needs network namespaces: " << missing.why;
        }
    }
    std::string allServerLogs()
    {
        std::string all;
        for (int i = 0; i < kServerCount; ++i) {
            all += arrangement_->server(i).log();
        }
        return all;
    }
    std::optional<Arrangement> arrangement_;
};

const std::string kGreeting("Welcome User!\nUse 'quit' to close connetion and server!\nUse 'shutdown' to close "
                            "client and server\n\n\0",
                            100);
const std::string kUnknownReply("Server: Unknown command!\n\0", 26);

// Only the balancer is trusted with a header: a connection from its address
// without one is dropped with one line, and a header from anyone else, or
// one a client sends through the balancer, is a line like any other and
// names no one.
TEST_F(ScaleOutProxyHeader, OnlyTheBalancerNamesClientsAndAForgedHeaderNamesNoOne)
{
    Arrangement *arrangement = &*arrangement_;
    const std::string forged = "PROXY TCP4 6.6.6.6 10.12.1.2 1111 26386\r\n";
    const std::string forgedShown = "unknown command: PROXY TCP4 6.6.6.6 10.12.1.2 1111 26386\\r\n";
    const std::string image1 = serverAddress(0);
    const std::string balancerOnImage1 = balancerAddressFor(0);
    const auto begun = Clock::now();
    // From the balancer's host, around HAProxy: silent, and a console line.
    ts::Connection silent = connectFrom(arrangement->balancer(), image1);
    ts::Connection talking = connectFrom(arrangement->balancer(), image1);
    talking.send("hello\n");
    EXPECT_EQ(talking.receiveUntilClosed(), "") << "neither greeted nor answered";
    EXPECT_TRUE(talking.closed());
    // From the clients' host, straight to a server: greeted at once, the
    // header answered as an unknown line.
    ts::Connection direct = connectFrom(arrangement->clients(), image1);
    EXPECT_EQ(direct.receiveExactly(kGreeting.size()), kGreeting);
    direct.send(forged);
    EXPECT_EQ(direct.receiveExactly(kUnknownReply.size()), kUnknownReply);
    // Through the balancer: the balancer's header names the client, the
    // client's own is data.
    ts::Connection through = connectFrom(arrangement->clients(), kBalancerAddress);
    EXPECT_EQ(through.receiveExactly(kGreeting.size()), kGreeting);
    through.send(forged);
    EXPECT_EQ(through.receiveExactly(kUnknownReply.size()), kUnknownReply);

    EXPECT_TRUE(silent.waitClosed(30s));
    EXPECT_GE(Clock::now() - begun, 10s) << "dropped before its 10 seconds";
    // The listener never waits for the log: its line about a connection it
    // dropped comes a moment after the connection is closed.
    const std::string timedOut = "server: dropped connection from " + balancerOnImage1 +
                                 ": no complete PROXY header within 10 seconds\n";
    for (int look = 0; look < 500 && countLines(arrangement->server(0).log(), timedOut) == 0; ++look) {
        std::this_thread::sleep_for(10ms);
    }
    const std::string all = allServerLogs();
    const std::string log0 = arrangement->server(0).log();
    EXPECT_EQ(countLines(log0, "server: dropped connection from " + balancerOnImage1 +
                                   ": not a PROXY protocol header\n"),
              1)
        << log0;
    EXPECT_EQ(countLines(log0, "server: dropped connection from " + balancerOnImage1 +
                                   ": no complete PROXY header within 10 seconds\n"),
              1)
        << log0;
    EXPECT_EQ(countLines(all, "server: dropped"), 2) << all;
    // Two sessions, both of the clients' host: the direct one and the one
    // through the balancer. The forged address names no one, and the
    // balancer's checks, every 2 s all along, left no line.
    EXPECT_EQ(countLines(all, "server: got connection from "), 2) << all;
    EXPECT_EQ(countLines(all, "server: got connection from " + std::string{kClientsAddress} + "\n"), 2) << all;
    EXPECT_EQ(countLines(all, forgedShown), 2) << all;
    EXPECT_EQ(all.find("6.6.6.6\n"), std::string::npos) << all;
}

// A client that reaches the balancer over IPv6 is logged by the server
// under its own IPv6 address, carried in the balancer's header.
TEST_F(ScaleOutProxyHeader, AClientOverIpv6IsLoggedByItsOwnAddress)
{
    Arrangement *arrangement = &*arrangement_;
    if (!arrangement->noIpv6().empty()) {
        GTEST_SKIP() << "no IPv6 between the test's hosts: " << arrangement->noIpv6();
    }
    UploadDriver driver(*arrangement, 4);
    std::vector<Upload *> uploads;
    for (int i = 0; i < 4; ++i) {
        uploads.push_back(&driver.add(randomFile(100000 + static_cast<std::size_t>(i), baseSeed() + i), false,
                                      kBalancerIpv6Address));
    }
    ASSERT_TRUE(driver.drain(60s)) << driver.unfinished();
    for (const Upload *upload : uploads) {
        EXPECT_TRUE(upload->succeeded) << upload->transcript();
        EXPECT_TRUE(ts::readFile(arrangement->storeDir() + "/" + upload->storedName()) == upload->content);
    }
    const std::string all = allServerLogs();
    EXPECT_EQ(countLines(all, "server: got connection from " + std::string{kClientsIpv6Address} + "\n"), 4) << all;
    EXPECT_EQ(countLines(all, "server: got connection from "), 4) << all;
}

// 64 clients upload at the same moment, once through the balancer and once
// straight to one server. The times are printed for the README's figures;
// the verdict is only that every file arrived whole.
TEST(ScaleOutFigures, SixtyFourSimultaneousUploadsThroughTheBalancerAndToOneServer)
{
#if defined(__SANITIZE_ADDRESS__)
    // The times mean nothing under the sanitizers, and what the case checks
    // besides (every file whole) the other cases check there too. On a
    // loaded machine 64 instrumented serving processes of one server were
    // seen to stall for minutes, stopped in the kernel's ptrace stop while
    // their clients waited for the final verdict.
    GTEST_SKIP() << "figures are measured in the build without sanitizers";
#endif
    std::optional<Arrangement> arrangement;
    try {
        arrangement.emplace(false);
    } catch (const NoNamespaces &missing) {
        GTEST_SKIP() << "scale-out test needs network namespaces: " << missing.why;
    }
    constexpr int kClients = 64;
    constexpr int kRepetitions = 3;
    UploadDriver driver(*arrangement, kClients);
    std::uint64_t seed = baseSeed();
    auto milliseconds = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const std::vector<std::size_t> sizes{std::size_t{1} << 20, kMaxImageSize};
    for (const std::size_t size : sizes) {
        // The files are written once, before any clock runs.
        std::vector<std::string> contents;
        for (int i = 0; i < kClients; ++i) {
            contents.push_back(randomFile(size, seed++));
            ts::writeFile(arrangement->clientDir() + "/c" + std::to_string(i) + ".jpg", contents.back());
        }
        for (const std::string &target : {std::string{kBalancerAddress}, serverAddress(0)}) {
            std::vector<double> connectMs;
            std::vector<double> uploadMs;
            for (int rep = 0; rep < kRepetitions; ++rep) {
                std::vector<Upload *> batch;
                for (int i = 0; i < kClients; ++i) {
                    // The contents stay out of the upload records: every
                    // client is forked from this process, and copies of
                    // hundreds of megabytes would make each fork slow.
                    batch.push_back(&driver.addExisting("c" + std::to_string(i) + ".jpg", {}, true, target));
                }
                // The first step starts every client.
                const auto started = Clock::now();
                ASSERT_TRUE(driver.runUntil(
                    [&] { return std::all_of(batch.begin(), batch.end(), [](Upload *u) { return u->prompted; }); },
                    60s));
                const auto prompted = Clock::now();
                for (Upload *upload : batch) {
                    driver.release(*upload);
                }
                ASSERT_TRUE(driver.drain(120s)) << driver.unfinished() << "serving processes of "
                                                << serverName(0) << ":\n"
                                                << arrangement->server(0).servingState();
                const auto done = Clock::now();
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    const Upload *upload = batch[i];
                    EXPECT_TRUE(upload->succeeded) << upload->transcript();
                    const std::string path = arrangement->storeDir() + "/" + upload->storedName();
                    EXPECT_TRUE(ts::readFile(path) == contents[i]) << path;
                    (void)::unlink(path.c_str());
                }
                connectMs.push_back(milliseconds(prompted - started));
                uploadMs.push_back(milliseconds(done - prompted));
            }
            std::sort(connectMs.begin(), connectMs.end());
            std::sort(uploadMs.begin(), uploadMs.end());
            std::printf("64 simultaneous uploads of %zu bytes to %s (%s): clients started to all "
                        "greeted and asking for the name %.1f ms; names typed to all stored %.1f ms "
                        "(medians of %d)\n",
                        size, target.c_str(), target == kBalancerAddress ? "balancer, 3 servers" : "one server",
                        connectMs[kRepetitions / 2], uploadMs[kRepetitions / 2], kRepetitions);
        }
    }
}

} // namespace
