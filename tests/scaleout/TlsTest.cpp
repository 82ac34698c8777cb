// TLS and client certificates at the balancer, as deploy/tls.md sets them
// up: a small certificate authority made with openssl, a balancer
// certificate for a name in a hosts file of the test's own, real HAProxy
// with deploy/haproxy-tls.cfg (its addresses and paths changed only) on a
// host of its own, in front of the real server on that host's loopback
// address with --require-client-certificate, and the real client on
// another host.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "CertificateAuthority.hpp"
#include "HostsFile.hpp"
#include "ProxyHeaderBytes.hpp"
#include "Protocol.hpp"
#include "ScaleOutSupport.hpp"

namespace {

using namespace scaleout;
using certificates::Authority;
using certificates::kOpenssl;

constexpr const char *kHaproxy = "/usr/sbin/haproxy";
constexpr const char *kNsenter = "/usr/bin/nsenter";
const char *const kUploadIpv4 = "10.21.0.1";
const char *const kClientsIpv4 = "10.21.0.2";
const char *const kUploadIpv6 = "fd21::1";
const char *const kClientsIpv6 = "fd21::2";
// Where deploy/haproxy-tls.cfg expects the authority's files.
const std::string kDeployedFiles = "/etc/haproxy/imgxfer/";
// Longest the client takes to give up on a balancer that never greets
// (its silence bound is 30 s), with room for a loaded machine.
constexpr auto kClientWait = 90s;

bool startsWith(const std::string &line, std::string_view prefix) { return line.rfind(prefix, 0) == 0; }

int countIn(const std::string &text, const std::string &part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// deploy/haproxy-tls.cfg with the test's addresses and paths, and without
// what only a system installation has (the chroot, the service user, the
// daemon mode); every other setting stays as shipped.
std::string testConfiguration(const std::string &statsSocket, const std::string &files, bool ipv6)
{
    std::ifstream in(std::string{IT_SOURCE_DIR} + "/deploy/haproxy-tls.cfg");
    if (!in) {
        throw std::runtime_error("deploy/haproxy-tls.cfg not found");
    }
    std::ostringstream out;
    std::string line;
    int binds = 0;
    int servers = 0;
    while (std::getline(in, line)) {
        if (startsWith(line, "    chroot ") || startsWith(line, "    user ") || startsWith(line, "    group ") ||
            line == "    daemon") {
            continue;
        }
        if (startsWith(line, "    log /dev/log")) {
            line = "    log stdout format raw local0";
        } else if (startsWith(line, "    stats socket ")) {
            line = "    stats socket " + statsSocket + line.substr(line.find(' ', 17));
        } else if (startsWith(line, "    bind 0.0.0.0:26386 ")) {
            line = replaced(replaced(line, "0.0.0.0", kUploadIpv4), kDeployedFiles, files + "/");
            ++binds;
        } else if (startsWith(line, "    bind [::]:26386 ")) {
            if (!ipv6) {
                continue;
            }
            line = replaced(replaced(line, "[::]", "[" + std::string{kUploadIpv6} + "]"), kDeployedFiles, files + "/");
            ++binds;
        } else if (startsWith(line, "    server ")) {
            // One host in front of its own server, on its loopback address.
            if (servers++ > 0) {
                continue;
            }
            line = replaced(line, "192.0.2.11", "127.0.0.1");
        }
        out << line << "\n";
    }
    if (binds != (ipv6 ? 2 : 1) || servers != 3) {
        throw std::runtime_error("deploy/haproxy-tls.cfg: bind or server lines not found");
    }
    return out.str();
}

// A client run to its end: its status and both streams.
struct Ended {
    std::optional<int> status;
    std::string out;
    std::string err;
};

class TlsAtTheBalancer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ts::inPrivateNetwork()) {
            GTEST_SKIP() << "needs a network namespace of its own for its links";
        }
        const std::string ip = ts::ipCommand();
        if (ip.empty() || ::access(kOpenssl, X_OK) != 0 || ::access(kHaproxy, X_OK) != 0) {
            GTEST_SKIP() << "needs iproute2's ip, openssl and haproxy (scripts/run-tests.sh installs them)";
        }
        try {
            upload_.emplace("upload");
            clients_.emplace("clients");
        } catch (const NoNamespaces &missing) {
            GTEST_SKIP() << "needs network namespaces: " << missing.why;
        }
        ts::ProcessOptions quiet;
        quiet.stdinFromPipe = false;
        ts::Process link({ip, "link", "add", "up0", "netns", std::to_string(upload_->pid()), "type", "veth", "peer",
                          "name", "cli0", "netns", std::to_string(clients_->pid())},
                         quiet);
        if (link.waitExit(20s) != std::optional<int>(0)) {
            GTEST_SKIP() << "cannot make a veth pair: " << link.err.text();
        }
        std::string output;
        ASSERT_TRUE(upload_->run("ip link set lo up && ip addr add " + std::string{kUploadIpv4} +
                                     "/24 dev up0 && ip link set up0 up",
                                 &output))
            << output;
        ASSERT_TRUE(clients_->run("ip link set lo up && ip addr add " + std::string{kClientsIpv4} +
                                      "/24 dev cli0 && ip link set cli0 up",
                                  &output))
            << output;
        std::string why;
        ipv6_ = addIpv6Address(*upload_, std::string{kUploadIpv6} + "/64", "up0", why) &&
                addIpv6Address(*clients_, std::string{kClientsIpv6} + "/64", "cli0", why);
        hosts_.emplace(names_, std::string{kUploadIpv4} + " upload.test\n" + kUploadIpv4 + " other.test\n");
        if (!hosts_->why.empty()) {
            GTEST_SKIP() << hosts_->why;
        }
        makeCertificates();
        startServer();
        startBalancer();
    }

    void TearDown() override
    {
        balancer_.reset();
        server_.reset();
    }

    // The authority of the deployment, its balancer certificate and two
    // clients, bob revoked; another authority and its client.
    void makeCertificates()
    {
        std::string serverNames = "DNS:upload.test, IP:" + std::string{kUploadIpv4};
        if (ipv6_) {
            serverNames += ", IP:" + std::string{kUploadIpv6};
        }
        authority_.emplace(authorityDir_.path(), "imgxfer clients CA", serverNames);
        authority_->issue("upload.test", "server");
        authority_->issue("alice", "client");
        authority_->issue("bob", "client");
        authority_->issue("carol", "client");
        authority_->revoke("bob");
        stranger_.emplace(strangerDir_.path(), "another CA", "DNS:upload.test");
        stranger_->issue("mallory", "client");
        // Put in place as deploy/tls.md puts them.
        ts::writeFile(balancerFiles_.file("server.pem"), ts::readFile(authority_->file("upload.test.pem")) +
                                                             ts::readFile(authority_->file("upload.test.key")));
        ts::writeFile(balancerFiles_.file("clients-ca.pem"), ts::readFile(authority_->file("ca.pem")));
        authority_->writeRevocationList(balancerFiles_.file("clients.crl"));
    }

    // The server on the balancer's host, on its loopback address alone,
    // trusting the header from there, serving only the clients whose
    // certificate the balancer verified; with the fixture's own options.
    void startServer()
    {
        ts::ProcessOptions options;
        options.workingDirectory = store_.path();
        options.stdoutFile = serverLog_;
        options.stdinFromPipe = false;
        std::vector<std::string> argv{kNsenter,
                                      "--net=" + upload_->netns(),
                                      "--",
                                      ts::serverBinary(),
                                      "--listen=127.0.0.1",
                                      "--proxy-protocol-from=127.0.0.1",
                                      "--require-client-certificate"};
        argv.insert(argv.end(), serverOptions_.begin(), serverOptions_.end());
        server_.emplace(endingWithTheTest(argv), options);
        const auto deadline = ts::Clock::now() + 20s;
        while (ts::readFile(serverLog_).find("server: waiting for connections...\n") == std::string::npos) {
            ASSERT_LT(ts::Clock::now(), deadline) << "the server did not start: " << server_->err.text();
            std::this_thread::sleep_for(10ms);
        }
    }

    void startBalancer()
    {
        const std::string config = work_.file("haproxy.cfg");
        statsSocket_ = work_.file("stats.sock");
        ts::writeFile(config, testConfiguration(statsSocket_, balancerFiles_.path(), ipv6_));
        ts::ProcessOptions options;
        options.stdoutFile = balancerLog_;
        options.stdinFromPipe = false;
        balancer_.emplace(endingWithTheTest({kNsenter, "--net=" + upload_->netns(), "--", kHaproxy, "-db", "-f", config}),
                          options);
        const auto deadline = ts::Clock::now() + 30s;
        for (;;) {
            const std::map<std::string, ServerStat> stats = balancerStats(statsSocket_);
            if (stats.contains("image1") && stats.at("image1").status == "UP") {
                return;
            }
            ASSERT_LT(ts::Clock::now(), deadline) << "the balancer did not find its server up: "
                                                  << balancer_->err.text() << ts::readFile(balancerLog_);
            std::this_thread::sleep_for(50ms);
        }
    }

    // The real client on the clients' host, with `arguments`, started now;
    // its console a pipe the test holds, or none.
    std::unique_ptr<ts::Process> startClient(const std::vector<std::string> &arguments, bool console = false)
    {
        ts::ProcessOptions options;
        options.workingDirectory = clientFiles_.path();
        options.stdinFromPipe = console;
        std::vector<std::string> argv{kNsenter, "--net=" + clients_->netns(), "--", ts::clientBinary()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<ts::Process>(endingWithTheTest(argv), options);
    }

    static Ended finish(ts::Process &client)
    {
        Ended run;
        run.status = client.waitExit(kClientWait);
        (void)client.out.waitForEnd();
        (void)client.err.waitForEnd();
        run.out = client.out.text();
        run.err = client.err.text();
        return run;
    }

    // --tls with the deployment's authority and `who`'s certificate.
    [[nodiscard]] std::vector<std::string> asClient(const Authority &issuer, const std::string &who) const
    {
        return {"--tls", "--ca-file=" + authority_->file("ca.pem"), "--cert=" + issuer.file(who + ".pem"),
                "--key=" + issuer.file(who + ".key")};
    }

    [[nodiscard]] std::string diagnostics() const
    {
        return "\n--- server log\n" + ts::readFile(serverLog_) + "--- balancer log\n" + ts::readFile(balancerLog_);
    }

    // Options of the server beyond those every case here has.
    std::vector<std::string> serverOptions_;
    std::optional<Host> upload_;
    std::optional<Host> clients_;
    bool ipv6_ = false;
    ts::TempDir names_;
    std::optional<ts::HostsFile> hosts_;
    ts::TempDir authorityDir_;
    ts::TempDir strangerDir_;
    ts::TempDir balancerFiles_;
    std::optional<Authority> authority_;
    std::optional<Authority> stranger_;
    ts::TempDir work_;
    ts::TempDir store_;
    ts::TempDir clientFiles_;
    ts::TempDir logs_;
    const std::string serverLog_ = logs_.file("server.log");
    const std::string balancerLog_ = logs_.file("haproxy.log");
    std::string statsSocket_;
    std::optional<ts::Process> server_;
    std::optional<ts::Process> balancer_;
};

// A client with a certificate of the authority stores a maximal image byte
// for byte, by the balancer's name and by its addresses (each checked as an
// address); every other client is refused at the handshake or never gets
// the greeting, with one line that says why, and nothing of it is stored.
TEST_F(TlsAtTheBalancer, OnlyAClientWithAGoodCertificateStoresAndEveryOtherIsToldWhy)
{
    const std::string image = ts::randomBytes(static_cast<std::size_t>(proto::kMaxImageSize), 38);
    ts::writeFile(clientFiles_.file("maximal.png"), image);
    ts::writeFile(clientFiles_.file("small.png"), "a small image");
    const std::string by = "client: upload.test port 26386: ";
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        std::string host;
        std::string file;
        std::string line; // empty: stored
    };
    std::vector<Case> cases = {
        {"a good certificate", asClient(*authority_, "alice"), "upload.test", "maximal.png", ""},
        {"by the balancer's address", asClient(*authority_, "alice"), kUploadIpv4, "small.png", ""},
        {"no certificate", {"--tls", "--ca-file=" + authority_->file("ca.pem")}, "upload.test", "small.png",
         by + "the server asked for a client certificate and none was given\n"},
        {"the revoked certificate", asClient(*authority_, "bob"), "upload.test", "small.png",
         by + "the server refused the client's certificate: it has been revoked\n"},
        {"a certificate of another authority", asClient(*stranger_, "mallory"), "upload.test", "small.png",
         by + "the server refused the client's certificate: no authority the server trusts has issued it\n"},
        {"a balancer certificate for another name", asClient(*authority_, "alice"), "other.test", "small.png",
         "client: other.test port 26386: the server's certificate is not for other.test: it names another host\n"},
        {"the system's authorities, which know none of these", {"--tls"}, "upload.test", "small.png",
         by + "the server's certificate is not trusted (unable to get local issuer certificate)\n"},
        {"a plain client against the TLS port", {}, "upload.test", "small.png",
         by + "the server did not respond for 30 seconds while waiting for the greeting\n"},
    };
    if (ipv6_) {
        cases.push_back(
            {"by the balancer's IPv6 address", asClient(*authority_, "alice"), "[" + std::string{kUploadIpv6} + "]",
             "small.png", ""});
    }
    // Every client at once: the plain one waits out its silence bound.
    std::vector<std::unique_ptr<ts::Process>> running;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::string> arguments = cases[i].arguments;
        if (cases[i].line.empty()) {
            arguments.push_back("--name=stored" + std::to_string(i));
        }
        arguments.push_back(cases[i].host);
        arguments.push_back(cases[i].file);
        running.push_back(startClient(arguments));
    }
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const Ended run = finish(*running[i]);
        if (cases[i].line.empty()) {
            const std::string name = "stored" + std::to_string(i) + ".png";
            EXPECT_EQ(run.status, std::optional<int>(0)) << run.err << diagnostics();
            EXPECT_EQ(run.out, cases[i].file + ": stored as " + name + ", " +
                                   std::to_string(ts::readFile(clientFiles_.file(cases[i].file)).size()) + " bytes\n");
            EXPECT_TRUE(ts::readFile(store_.file(name)) == ts::readFile(clientFiles_.file(cases[i].file)))
                << name << " is not the file byte for byte";
            stored.push_back(name);
        } else {
            EXPECT_EQ(run.status, std::optional<int>(1)) << run.err << diagnostics();
            EXPECT_EQ(run.err, cases[i].line) << diagnostics();
            EXPECT_EQ(run.out, "");
        }
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(ts::listDir(store_.path()), stored) << "only the good client's uploads are stored";
    // The server saw only the good ones, each named by its certificate (the
    // others ended at the balancer), and no health check as a client.
    const std::string log = ts::readFile(serverLog_);
    EXPECT_EQ(countIn(log, "server: got connection from "), static_cast<int>(stored.size())) << log;
    EXPECT_EQ(countIn(log, "server: connection from "), static_cast<int>(stored.size())) << log;
    EXPECT_EQ(countIn(log, "server: connection from " + std::string{kClientsIpv4} + " cert alice port ") +
                  countIn(log, "server: connection from " + std::string{kClientsIpv6} + " cert alice port "),
              static_cast<int>(stored.size()))
        << log;
    for (const std::string &name : stored) {
        EXPECT_NE(log.find("stored " + name + ", "), std::string::npos) << name << log;
    }
    EXPECT_EQ(countIn(log, "bytes, from " + std::string{kClientsIpv4} + " cert alice\n") +
                  countIn(log, "bytes, from " + std::string{kClientsIpv6} + " cert alice\n"),
              static_cast<int>(stored.size()))
        << log;
}

// A header that claims a verified certificate, sent to the server from an
// address of its host that is not the balancer's, is refused like any
// connection that does not come through the balancer: closed without a
// byte, one line in the server's log, nothing stored.
TEST_F(TlsAtTheBalancer, AForgedHeaderFromAnAddressNotTrustedIsRefusedWithOneLine)
{
    ts::Connection forged = connectFrom(*upload_, "127.0.0.1", "127.0.0.2");
    forged.send(proxy_bytes::proxyTcp4(kClientsIpv4, proxy_bytes::sslTlv(0x07, 0, "alice")) +
                "snd_metadata");
    EXPECT_EQ(forged.receiveUntilClosed(), "") << "neither greeted nor told it is busy";
    const auto deadline = ts::Clock::now() + 20s;
    const std::string refused = "server: refused connection from 127.0.0.2 port ";
    while (ts::readFile(serverLog_).find(refused) == std::string::npos && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const std::string log = ts::readFile(serverLog_);
    EXPECT_EQ(countIn(log, refused), 1) << log;
    EXPECT_NE(log.find(": not from a trusted balancer (--require-client-certificate)\n"), std::string::npos) << log;
    EXPECT_EQ(countIn(log, "server: got connection from "), 0) << log;
    EXPECT_TRUE(ts::listDir(store_.path()).empty());
}

// With a place per source: every client comes from the clients' one
// address, and through the balancer's one address, yet each certificate
// holds its own place. A second session of alice is refused while hers
// lasts; carol, from the same address, stores.
class TlsPlacesAtTheBalancer : public TlsAtTheBalancer {
protected:
    TlsPlacesAtTheBalancer() { serverOptions_ = {"--max-per-address=1"}; }
};

TEST_F(TlsPlacesAtTheBalancer, EachCertificateHoldsItsOwnPlaceWhereverItComesFrom)
{
    ts::writeFile(clientFiles_.file("small.png"), "a small image");
    std::vector<std::string> arguments = asClient(*authority_, "alice");
    arguments.push_back("upload.test");
    std::unique_ptr<ts::Process> holding = startClient(arguments, true);
    ASSERT_TRUE(holding->out.waitFor("Welcome", kClientWait)) << holding->err.text() << diagnostics();
    // The first place is hers from now on.
    const auto deadline = ts::Clock::now() + 20s;
    while (ts::readFile(serverLog_).find(" cert alice port ") == std::string::npos && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    arguments = asClient(*authority_, "alice");
    arguments.insert(arguments.end(), {"--name=again", "upload.test", "small.png"});
    const Ended again = finish(*startClient(arguments));
    EXPECT_EQ(again.status, std::optional<int>(1)) << again.err << diagnostics();
    EXPECT_EQ(again.err, "client: upload.test port 26386: the server is busy: it closed the connection without its "
                         "greeting; try again later\n")
        << diagnostics();
    arguments = asClient(*authority_, "carol");
    arguments.insert(arguments.end(), {"--name=carol", "upload.test", "small.png"});
    const Ended carol = finish(*startClient(arguments));
    EXPECT_EQ(carol.status, std::optional<int>(0)) << carol.err << diagnostics();
    EXPECT_EQ(ts::readFile(store_.file("carol.png")), "a small image");
    holding->closeStdin();
    EXPECT_EQ(holding->waitExit(kClientWait), std::optional<int>(0)) << holding->err.text();
    const std::string log = ts::readFile(serverLog_);
    EXPECT_NE(log.find("server: busy: refused connection from " + std::string{kClientsIpv4} +
                       " cert alice: 1 connections with this certificate (--max-per-address)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("stored carol.png, 13 bytes, from " + std::string{kClientsIpv4} + " cert carol\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(ts::listDir(store_.path()), std::vector<std::string>{"carol.png"});
}

} // namespace
