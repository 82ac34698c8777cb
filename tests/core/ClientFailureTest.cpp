// The real client against fake servers that go away: closing, resetting or
// falling silent at every step of a session, from the greeting to the final
// verdict. Every loss ends the client with one line on standard error that
// names what it was doing, and status 1. Silences are judged with a margin
// on the safe side only: still waiting well below the bound, gone well
// above it.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Checksum.hpp"
#include "HostsFile.hpp"
#include "Protocol.hpp"
#include "TestSupport.hpp"

namespace ts = testing_support;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

const std::string kGreetingText{proto::kGreeting.substr(0, proto::kGreeting.size() - 1)};
constexpr std::size_t kImageSize = 20000;
// Before the silence bound of 30 seconds; after it, with room for a loaded
// machine.
constexpr auto kStillWaitingAt = 15s;
constexpr auto kGoneBy = 60s;

enum class Step {
    Greeting,
    ReplyToLine,
    NameReceipt,
    SizeReceipt,
    ChecksumReceipt,
    FirstVerdict,
    MidData,
    FinalVerdict,
};

// Trickle: a byte every few seconds, never a verdict; Flood: bytes as fast
// as the client takes them, never a verdict.
enum class Act { Close, Reset, Silent, Trickle, Flood };

struct LossCase {
    Step step;
    Act act;
};

const char *stepName(Step step)
{
    switch (step) {
    case Step::Greeting: return "Greeting";
    case Step::ReplyToLine: return "ReplyToLine";
    case Step::NameReceipt: return "NameReceipt";
    case Step::SizeReceipt: return "SizeReceipt";
    case Step::ChecksumReceipt: return "ChecksumReceipt";
    case Step::FirstVerdict: return "FirstVerdict";
    case Step::MidData: return "MidData";
    case Step::FinalVerdict: return "FinalVerdict";
    }
    return "?";
}

const char *actName(Act act)
{
    switch (act) {
    case Act::Close: return "Close";
    case Act::Reset: return "Reset";
    case Act::Silent: return "Silent";
    case Act::Trickle: return "Trickle";
    case Act::Flood: return "Flood";
    }
    return "?";
}

void PrintTo(const LossCase &c, std::ostream *os) { *os << actName(c.act) << " at " << stepName(c.step); }

// What the client is doing at each step, as its line names it.
std::string doing(Step step)
{
    switch (step) {
    case Step::Greeting: return "waiting for the greeting";
    case Step::ReplyToLine: return "waiting for the reply to a line";
    case Step::NameReceipt: return "waiting for the name receipt";
    case Step::SizeReceipt: return "waiting for the size receipt";
    case Step::ChecksumReceipt: return "waiting for the checksum receipt";
    case Step::FirstVerdict: return "waiting for the verdict on the metadata";
    case Step::MidData: return "sending the image data";
    case Step::FinalVerdict: return "waiting for the final verdict";
    }
    return "";
}

bool duringUpload(Step step) { return step != Step::Greeting && step != Step::ReplyToLine; }

// The lines that report the case; more than one only where the race between
// the client's next write and the reset is the kernel's.
std::set<std::string> expectedLines(const LossCase &c)
{
    const std::string tail = " while " + doing(c.step) + (duringUpload(c.step) ? "; the upload did not complete" : "") + "\n";
    const std::string who = "client: 127.0.0.1 port 26386: ";
    if (c.act == Act::Silent) {
        return {who + "the server did not respond for 30 seconds" + tail};
    }
    if (c.act == Act::Trickle) {
        return {who + "no verdict within 30 seconds" + tail};
    }
    if (c.act == Act::Flood) {
        return {who + "the server sent more than 64 KiB without a verdict" + tail};
    }
    if (c.step == Step::MidData) {
        // Data the server never read turns its close into a reset, which the
        // client meets at its next read or its next write.
        return {who + "the server closed the connection" + tail, who + "the server closed the connection (reset)" + tail,
                "writing on stream socket: Connection reset by peer\n", "writing on stream socket: Broken pipe\n"};
    }
    return {who +
            std::string(c.act == Act::Close ? "the server closed the connection" : "the server closed the connection (reset)") +
            tail};
}

// Plays the server for `client` up to `step`, where it stops: at each wait
// of the client, once it waits there (for a receipt or a verdict, once the
// message before it is in; for the data, once 64 KiB of it are in).
void playUntil(Step step, ts::Listener &listener, ts::Process &client, ts::Connection &peer, std::int32_t size)
{
    peer = listener.accept();
    if (step == Step::Greeting) {
        return;
    }
    peer.send(proto::kGreeting);
    ASSERT_TRUE(client.out.waitFor(kGreetingText));
    if (step == Step::ReplyToLine) {
        client.writeStdin("hello\n");
        ASSERT_EQ(peer.receiveExactly(6), "hello\n");
        return;
    }
    if (step == Step::MidData) {
        // The server's side then fills long before the image is through.
        const int small = 4096;
        ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    }
    client.writeStdin("image cat.jpg\n");
    ASSERT_TRUE(client.out.waitFor("Enter name: "));
    client.writeStdin("holiday\n");
    ASSERT_EQ(peer.receiveExactly(24), "snd_metadataholiday.jpg\0"s);
    if (step == Step::NameReceipt) {
        return;
    }
    peer.send(ts::nameReceipt("holiday.jpg"));
    ASSERT_EQ(peer.receiveExactly(4), ts::int32Field(size));
    if (step == Step::SizeReceipt) {
        return;
    }
    peer.send(ts::numberReceipt(size));
    ASSERT_EQ(peer.receiveExactly(4), ts::int32Field(calcChecksum(size)));
    if (step == Step::ChecksumReceipt) {
        return;
    }
    peer.send(ts::numberReceipt(calcChecksum(size)));
    ASSERT_EQ(peer.receiveExactly(5), "blubb");
    if (step == Step::FirstVerdict) {
        return;
    }
    peer.send("ACK");
    if (step == Step::MidData) {
        ASSERT_EQ(peer.receiveExactly(65536).size(), 65536U);
        return;
    }
    ASSERT_EQ(peer.receiveExactly(static_cast<std::size_t>(size), 30s).size(), static_cast<std::size_t>(size));
}

class ClientLoss : public ::testing::TestWithParam<LossCase> {
protected:
    void act()
    {
        switch (GetParam().act) {
        case Act::Close:
            peer_.close();
            break;
        case Act::Reset:
            peer_.abort();
            break;
        case Act::Silent:
        case Act::Trickle:
        case Act::Flood:
            break;
        }
    }

    // Feeds the client bytes without a verdict until it ends, for at most
    // `kGoneBy`: one byte every five seconds, or as fast as it reads.
    void feedWithoutVerdict()
    {
        const bool flood = GetParam().act == Act::Flood;
        const std::string bytes(flood ? 4096 : 1, 'x');
        const auto start = ts::Clock::now();
        while (client_->running() && ts::Clock::now() - start < kGoneBy) {
            if (::send(peer_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                return;
            }
            if (!flood && ts::Clock::now() - start < kStillWaitingAt) {
                ASSERT_TRUE(client_->running()) << "gave up before the bound: " << client_->err.text();
            }
            std::this_thread::sleep_for(flood ? 1ms : 5000ms);
        }
    }

    // Plays the server up to the step of the case, then acts there.
    void playUntilTheStep()
    {
        playUntil(GetParam().step, listener_, *client_, peer_, size_);
        if (!::testing::Test::HasFatalFailure()) {
            act();
        }
    }

    void SetUp() override
    {
        size_ = GetParam().step == Step::MidData ? proto::kMaxImageSize : static_cast<std::int32_t>(kImageSize);
        ts::writeFile(dir_.file("cat.jpg"), ts::randomBytes(static_cast<std::size_t>(size_), 7));
        ts::ProcessOptions options;
        options.workingDirectory = dir_.path();
        client_.emplace(std::vector<std::string>{ts::clientBinary(), "127.0.0.1"}, options);
    }

    ts::TempDir dir_;
    ts::Listener listener_;
    std::int32_t size_ = 0;
    std::optional<ts::Process> client_;
    ts::Connection peer_;
};

TEST_P(ClientLoss, EndsWithOneLineAndStatus1)
{
    playUntilTheStep();
    if (HasFatalFailure()) {
        return;
    }
    if (GetParam().act == Act::Trickle || GetParam().act == Act::Flood) {
        feedWithoutVerdict();
    }
    if (GetParam().act == Act::Silent) {
        const auto start = ts::Clock::now();
        while (ts::Clock::now() - start < kStillWaitingAt) {
            ASSERT_TRUE(client_->running()) << "gave up before the silence bound: " << client_->err.text();
            std::this_thread::sleep_for(200ms);
        }
    }
    const std::optional<int> status = client_->waitExit(kGoneBy);
    ASSERT_TRUE(status.has_value()) << "the client still waits";
    EXPECT_EQ(*status, 1);
    const std::set<std::string> lines = expectedLines(GetParam());
    EXPECT_EQ(lines.count(client_->err.text()), 1U) << client_->err.text() << "expected: " << *lines.begin();
    // Whatever was shown before stays shown, also on a pipe.
    if (GetParam().step != Step::Greeting) {
        EXPECT_EQ(client_->out.text().rfind(kGreetingText, 0), 0U) << client_->out.text();
    } else {
        EXPECT_EQ(client_->out.text(), "");
    }
    EXPECT_EQ(client_->out.text().find("successfully!"), std::string::npos);
}

std::vector<LossCase> everyStepAndAct()
{
    std::vector<LossCase> cases;
    for (const Step step : {Step::Greeting, Step::ReplyToLine, Step::NameReceipt, Step::SizeReceipt,
                            Step::ChecksumReceipt, Step::FirstVerdict, Step::MidData, Step::FinalVerdict}) {
        for (const Act act : {Act::Close, Act::Reset, Act::Silent}) {
            cases.push_back({step, act});
        }
    }
    // A server that talks without ever giving its verdict.
    for (const Step step : {Step::FirstVerdict, Step::FinalVerdict}) {
        for (const Act act : {Act::Trickle, Act::Flood}) {
            cases.push_back({step, act});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ClientLoss, ::testing::ValuesIn(everyStepAndAct()),
                         [](const ::testing::TestParamInfo<LossCase> &info) {
                             return std::string(actName(info.param.act)) + "At" + stepName(info.param.step);
                         });

// The bound on what a server may send without a verdict, at its edge: 64
// KiB of text are taken, and the verdict after them is the upload's; one
// byte more ends the client. The verdict is sent only once the client has
// read every byte before it, so the count reaches its full size in the
// client's own reads before any verdict can come with them.
struct BoundCase {
    Step step;
    std::size_t textBytes;
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.textBytes << " bytes at " << stepName(c.step); }

class ClientVerdictBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ClientVerdictBound, TakesExactly64KiBWithoutAVerdict)
{
    const BoundCase &c = GetParam();
    ts::TempDir dir;
    const auto size = static_cast<std::int32_t>(kImageSize);
    ts::writeFile(dir.file("cat.jpg"), ts::randomBytes(kImageSize, 11));
    ts::ProcessOptions options;
    options.workingDirectory = dir.path();
    ts::Listener listener;
    ts::Process client({ts::clientBinary(), "127.0.0.1"}, options);
    ts::Connection peer;
    playUntil(c.step, listener, client, peer, size);
    ASSERT_FALSE(HasFatalFailure());
    peer.send(std::string(c.textBytes, 'x'));
    const bool taken = c.textBytes <= 64 * 1024;
    if (!taken) {
        const std::optional<int> status = client.waitExit(kGoneBy);
        ASSERT_TRUE(status.has_value()) << "the client still waits";
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(client.err.text(), "client: 127.0.0.1 port 26386: the server sent more than 64 KiB without a "
                                     "verdict while " + doing(c.step) + "; the upload did not complete\n");
        return;
    }
    ASSERT_TRUE(ts::waitUntilPeerHasRead(peer, kGoneBy)) << client.err.text();
    peer.send("ACK");
    const std::string shown = c.step == Step::FirstVerdict
                                  ? "Server sended final ACK(so checksum also okay on Server)...beginning image "
                                    "transmittion!\n"
                                  : "Image transmittion ended up successfully!\n";
    ASSERT_TRUE(client.out.waitFor(shown)) << client.out.text() << client.err.text();
    if (c.step == Step::FirstVerdict) {
        ASSERT_EQ(peer.receiveExactly(kImageSize, 30s).size(), kImageSize);
        peer.send("ACK");
        ASSERT_TRUE(client.out.waitFor("Image transmittion ended up successfully!\n")) << client.err.text();
    }
    client.closeStdin();
    EXPECT_EQ(client.waitExit(), std::optional<int>(0)) << client.err.text();
    EXPECT_EQ(client.err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Edge, ClientVerdictBound,
                         ::testing::Values(BoundCase{Step::FirstVerdict, 64 * 1024},
                                           BoundCase{Step::FirstVerdict, 64 * 1024 + 1},
                                           BoundCase{Step::FinalVerdict, 64 * 1024},
                                           BoundCase{Step::FinalVerdict, 64 * 1024 + 1}),
                         [](const ::testing::TestParamInfo<BoundCase> &info) {
                             return std::string(info.param.textBytes > 64 * 1024 ? "OneByteOver" : "Exactly64KiB") +
                                    "At" + stepName(info.param.step);
                         });

// A server gone while the client sits at its console is met at the next
// line: a close at the reply's read, a reset at the line's write or the
// read after it. Either way one line, status 1, never the broken-pipe
// signal.
TEST(ClientLossWhileIdle, TheNextLineFindsTheServerGone)
{
    for (const Act act : {Act::Close, Act::Reset}) {
        SCOPED_TRACE(actName(act));
        ts::Listener listener;
        ts::Process client({ts::clientBinary(), "127.0.0.1"});
        ts::Connection peer = listener.accept();
        peer.send(proto::kGreeting);
        ASSERT_TRUE(client.out.waitFor(kGreetingText));
        if (act == Act::Close) {
            peer.close();
        } else {
            peer.abort();
        }
        client.writeStdin("hello\n");
        client.writeStdin("quit\n");
        const std::optional<int> status = client.waitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        const std::string &err = client.err.text();
        if (act == Act::Close) {
            EXPECT_EQ(err, "client: 127.0.0.1 port 26386: the server closed the connection while waiting for the reply to a line\n");
        } else {
            EXPECT_TRUE(err == "client: 127.0.0.1 port 26386: the server closed the connection (reset) while waiting for the reply to a line\n" ||
                        err == "writing on stream socket: Connection reset by peer\n" ||
                        err == "writing on stream socket: Broken pipe\n")
                << err;
        }
        EXPECT_EQ(client.out.text(), kGreetingText) << "nothing else shown, the greeting kept";
    }
}

// ---- Connecting ----

// An address whose SYNs go unanswered (10.14.0.2): a link of the test's own
// whose far end takes every frame and answers none (the neighbour entry is
// fixed, so not even address resolution answers). The near end, 10.14.0.1,
// is an address of the test's own host. Empty once it stands; otherwise why
// it cannot.
std::string makeSilentNeighbour()
{
    if (!ts::inPrivateNetwork()) {
        return "needs a network namespace of its own for its links";
    }
    const std::string ip = ts::ipCommand();
    if (ip.empty()) {
        return "iproute2's ip is not installed";
    }
    std::string output;
    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {ip, "link", "add", "name", "deaf0", "type", "veth", "peer", "name", "deaf1"},
             {ip, "addr", "add", "10.14.0.1/24", "dev", "deaf0"},
             {ip, "link", "set", "deaf0", "up"},
             {ip, "link", "set", "deaf1", "up"},
             {ip, "neigh", "add", "10.14.0.2", "lladdr", "02:00:00:00:00:01", "dev", "deaf0", "nud", "permanent"}}) {
        if (!ts::runToEnd(command, &output)) {
            return "cannot make the test's link: " + output;
        }
    }
    return "";
}

TEST(ClientConnect, AnAddressThatNeverAnswersIsGivenUpWithinTwentySeconds)
{
    if (const std::string why = makeSilentNeighbour(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ts::Process client({ts::clientBinary(), "10.14.0.2"});
    const auto start = ts::Clock::now();
    while (ts::Clock::now() - start < 10s) {
        ASSERT_TRUE(client.running()) << "gave up well before the bound: " << client.err.text();
        std::this_thread::sleep_for(200ms);
    }
    const std::optional<int> status = client.waitExit(30s);
    ASSERT_TRUE(status.has_value()) << "still connecting long after the bound";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(client.err.text(), "client: 10.14.0.2 port 26386: no answer within 20 seconds\n");
    EXPECT_EQ(client.out.text(), "");
}

// The IPv4 addresses a name resolves to, in the order the client tries them.
std::vector<std::string> addressesOf(const std::string &host)
{
    struct addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    std::vector<std::string> addresses;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
        return addresses;
    }
    for (const struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(a->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}

std::string lowerCase(std::string text)
{
    for (char &c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

enum class SecondAddress { LiveServer, Refuses };

struct FallbackCase {
    const char *label;
    SecondAddress second;
};

void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.label; }

// The second address belongs to a host of the test's own (a network
// namespace held open by a small process, joined by a veth pair) at
// 10.16.0.1. Being as far from its link's near end as the silent address is
// from its own, it keeps its place in the hosts file when the resolver sorts
// the addresses; a local address would be sorted first.
class SecondHost {
public:
    SecondHost()
    {
        const std::string ip = ts::ipCommand();
        holder_.emplace(std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                                                 "echo ready && read _"});
        if (!holder_->out.waitFor("ready\n", 20s)) {
            why = "cannot make a network namespace: " + holder_->err.text();
            return;
        }
        netns_ = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
        std::string output;
        for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
                 {ip, "link", "add", "name", "far0", "type", "veth", "peer", "name", "eth0", "netns",
                  std::to_string(holder_->pid())},
                 {ip, "addr", "add", "10.16.0.2/24", "dev", "far0"},
                 {ip, "link", "set", "far0", "up"},
                 onHost({"/bin/sh", "-c",
                         ip + " link set lo up && " + ip + " addr add 10.16.0.1/24 dev eth0 && " + ip +
                             " link set eth0 up"})}) {
            if (!ts::runToEnd(command, &output)) {
                why = "cannot make the second host's link: " + output;
                return;
            }
        }
    }

    // The command line, run on the second host.
    [[nodiscard]] std::vector<std::string> onHost(std::vector<std::string> argv) const
    {
        argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=" + netns_, "--"});
        return argv;
    }

    std::string why;

private:
    std::optional<ts::Process> holder_;
    std::string netns_;
};

// A name whose first address never answers and whose second does: the
// silent one may take only its share of the 20 second bound, so the client
// still has time to reach the second and report what became of it. The
// verdict needs no clock: a client that let the first address take the whole
// bound would never try the second at all.
class ClientConnectFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(ClientConnectFallback, TheSecondAddressIsReachedAndItsAnswerReported)
{
    if (const std::string why = makeSilentNeighbour(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const SecondHost second;
    if (!second.why.empty()) {
        GTEST_SKIP() << second.why;
    }
    ts::TempDir dir;
    const ts::HostsFile hosts(dir, "10.14.0.2 two.test\n10.16.0.1 two.test\n");
    if (!hosts.why.empty()) {
        GTEST_SKIP() << hosts.why;
    }
    ASSERT_EQ(addressesOf("two.test"), (std::vector<std::string>{"10.14.0.2", "10.16.0.1"}))
        << "the name must resolve to the silent address first";

    std::optional<ts::Process> server;
    if (GetParam().second == SecondAddress::LiveServer) {
        ts::ProcessOptions options;
        options.workingDirectory = dir.path();
        options.stdinFromPipe = false;
        server.emplace(second.onHost({ts::serverBinary()}), options);
        ASSERT_TRUE(server->out.waitFor("server: waiting for connections...\n")) << server->err.text();
    }
    ts::Process client({ts::clientBinary(), "two.test"});
    if (GetParam().second == SecondAddress::LiveServer) {
        ASSERT_TRUE(client.out.waitFor(kGreetingText, 30s)) << client.err.text();
        client.closeStdin();
        EXPECT_EQ(client.waitExit(), std::optional<int>(0)) << client.err.text();
        // A word about the silent address may stand there; giving up may not.
        EXPECT_EQ(client.err.text().find("within 20 seconds"), std::string::npos) << client.err.text();
        return;
    }
    const std::optional<int> status = client.waitExit(30s);
    ASSERT_TRUE(status.has_value()) << "still connecting long after the bound";
    EXPECT_EQ(*status, 1);
    const std::string report = client.err.text();
    EXPECT_NE(lowerCase(report).find("refused"), std::string::npos) << report;
    EXPECT_EQ(report.find("within 20 seconds"), std::string::npos) << report;
    EXPECT_EQ(client.out.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Connect, ClientConnectFallback,
                         ::testing::Values(FallbackCase{"SilentThenLiveServer", SecondAddress::LiveServer},
                                           FallbackCase{"SilentThenRefused", SecondAddress::Refuses}),
                         [](const ::testing::TestParamInfo<FallbackCase> &info) { return std::string(info.param.label); });

// A fake server on [::1] for the IPv6 cases.
class Ipv6Listener {
public:
    Ipv6Listener()
    {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        struct sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(proto::kPort);
        address.sin6_addr = in6addr_loopback;
        if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
            ::bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0 || ::listen(fd_, 4) < 0) {
            error_ = std::strerror(errno);
        }
    }
    ~Ipv6Listener()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Ipv6Listener(const Ipv6Listener &) = delete;
    Ipv6Listener &operator=(const Ipv6Listener &) = delete;
    [[nodiscard]] const std::string &error() const { return error_; }
    ts::Connection accept()
    {
        struct pollfd watch{fd_, POLLIN, 0};
        if (::poll(&watch, 1, 10000) != 1) {
            return ts::Connection{};
        }
        return ts::Connection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    std::string error_;
};

struct FamilyCase {
    const char *label;
    std::string hosts; // empty: no hosts file of the test's own
    std::string host;
    bool listenOnIpv6;
};

void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.label; }

class ClientAddressFamilies : public ::testing::TestWithParam<FamilyCase> {};

// Each address is tried in turn until one connects, whichever family.
TEST_P(ClientAddressFamilies, ConnectsToTheAddressThatAnswers)
{
    const FamilyCase &c = GetParam();
    if (!ts::inPrivateNetwork()) {
        GTEST_SKIP() << "needs a network namespace of its own";
    }
    ts::TempDir dir;
    // Names come from a hosts file of the test's own.
    std::optional<ts::HostsFile> hosts;
    if (!c.hosts.empty()) {
        hosts.emplace(dir, c.hosts);
        if (!hosts->why.empty()) {
            GTEST_SKIP() << hosts->why;
        }
    }
    std::optional<Ipv6Listener> six;
    std::optional<ts::Listener> four;
    if (c.listenOnIpv6) {
        six.emplace();
        if (!six->error().empty()) {
            GTEST_SKIP() << "no IPv6 on loopback here: " << six->error();
        }
    } else {
        four.emplace();
    }
    ts::Process client({ts::clientBinary(), c.host});
    ts::Connection peer = six ? six->accept() : four->accept();
    ASSERT_TRUE(peer.valid()) << client.err.text();
    peer.send(proto::kGreeting);
    ASSERT_TRUE(client.out.waitFor(kGreetingText)) << client.err.text();
    client.writeStdin("hello\n");
    EXPECT_EQ(peer.receiveExactly(6), "hello\n");
    peer.send(proto::kUnknownCommandReply);
    EXPECT_TRUE(client.out.waitFor(kGreetingText + std::string(proto::kUnknownCommandReply.substr(0, proto::kUnknownCommandReply.size() - 1))));
    client.closeStdin();
    EXPECT_EQ(client.waitExit(), std::optional<int>(0));
    EXPECT_EQ(client.err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClientAddressFamilies,
    ::testing::Values(FamilyCase{"Ipv6Literal", "", "::1", true},
                      FamilyCase{"BracketedIpv6Literal", "", "[::1]", true},
                      FamilyCase{"NameWithOnlyAnIpv6Address", "::1 six.test\n", "six.test", true},
                      FamilyCase{"BothFamiliesServerOnIpv4", "::1 both.test\n127.0.0.1 both.test\n", "both.test", false},
                      FamilyCase{"BothFamiliesServerOnIpv6", "127.0.0.1 both.test\n::1 both.test\n", "both.test", true}),
    [](const ::testing::TestParamInfo<FamilyCase> &info) { return std::string(info.param.label); });

} // namespace
