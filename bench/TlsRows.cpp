// The TLS row: one maximal upload by the real client through HAProxy that
// terminates TLS and verifies the client's certificate, against the same
// upload through HAProxy in the clear, both in front of the real server.
// The client connects to the service port only, which the benchmark's own
// server holds on every address here, so this arrangement runs in a network
// namespace of its own: the server on 127.0.0.1 (--listen), HAProxy's TLS
// frontend on 127.0.0.2 and its clear one on 127.0.0.3, each relaying with
// a PROXY header as deployed. The certificates are made with openssl, as
// deploy/tls.md makes them. No target: the figure is what TLS costs.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Bench.hpp"
#include "CertificateAuthority.hpp"
#include "RealPrograms.hpp"
#include "Spawn.hpp"

namespace bench {
namespace {

constexpr const char *kHaproxy = "/usr/sbin/haproxy";
constexpr const char *kNsenter = "/usr/bin/nsenter";
constexpr const char *kUnshare = "/usr/bin/unshare";
constexpr const char *kIp = "/usr/sbin/ip";
constexpr const char *kTlsAddress = "127.0.0.2";
constexpr const char *kClearAddress = "127.0.0.3";
// Longest the arrangement may take to come up on a loaded machine.
constexpr auto kReadyWait = 30s;

// A process of the arrangement, stopped by its PID when its holder goes.
class Started {
public:
    Started(const std::vector<std::string> &argv, const std::string &cwd, const std::string &log)
    {
        const wire::Fd devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        const wire::Fd out{::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (!devNull.valid() || !out.valid()) {
            failSystem("open the streams of " + argv.front());
        }
        pid_ = spawn::start(argv, cwd, {devNull.get(), out.get(), out.get()});
    }
    Started(const Started &) = delete;
    Started &operator=(const Started &) = delete;
    ~Started()
    {
        // Once waited for, its PID may be another process's.
        if (ended_) {
            return;
        }
        (void)::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + 3s;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() >= deadline) {
                (void)::kill(pid_, SIGKILL);
                (void)::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // The exit status once it ended by itself before the deadline.
    std::optional<int> waitExit(Clock::time_point deadline)
    {
        for (;;) {
            int status = 0;
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// HAProxy with the TLS frontend of deploy/haproxy-tls.cfg (client
// certificates required and checked against the revocation list, no
// session resumed) beside a frontend in the clear, both to the one server.
std::string configuration(const std::string &files)
{
    return "global\n"
           "    maxconn 100\n"
           "    ssl-default-bind-options ssl-min-ver TLSv1.2 no-tls-tickets\n"
           "    tune.ssl.cachesize 0\n"
           "defaults\n"
           "    mode tcp\n"
           "    option tcpka\n"
           "    timeout connect 3s\n"
           "    timeout client 1h\n"
           "    timeout server 1h\n"
           "frontend upload_tls\n"
           "    bind " +
           std::string{kTlsAddress} + ":26386 ssl crt " + files + "/server.pem ca-file " + files +
           "/ca.pem verify required crl-file " + files +
           "/clients.crl\n"
           "    default_backend servers_tls\n"
           "frontend upload_clear\n"
           "    bind " +
           std::string{kClearAddress} +
           ":26386\n"
           "    default_backend servers_clear\n"
           "backend servers_tls\n"
           "    server one 127.0.0.1:26386 send-proxy-v2-ssl-cn\n"
           "backend servers_clear\n"
           "    server one 127.0.0.1:26386 send-proxy-v2\n";
}

} // namespace

void Bench::tlsUploads()
{
    if (::access(kHaproxy, X_OK) != 0 || ::access(certificates::kOpenssl, X_OK) != 0 || ::access(kIp, X_OK) != 0) {
        table_.note("tls: not measured: haproxy, openssl or iproute2's ip is not installed");
        return;
    }
    const std::string root = dir_.path() + "/tls";
    const std::string files = root + "/files";
    const std::string served = root + "/served";
    for (const std::string &d : {root, files, served}) {
        std::filesystem::create_directories(d);
    }
    certificates::Authority authority(files, "bench CA", std::string{"IP:"} + kTlsAddress);
    authority.issue("balancer", "server");
    authority.issue("client", "client");
    authority.writeRevocationList(files + "/clients.crl");
    // HAProxy takes the certificate and its key in one file.
    std::ofstream(files + "/server.pem") << readAll(authority.file("balancer.pem"))
                                         << readAll(authority.file("balancer.key"));
    std::ofstream(files + "/haproxy.cfg") << configuration(files);

    // The namespace lives as long as its holder, which waits for nothing.
    const Started holder({kUnshare, "--net", "--", "/bin/sleep", "100000"}, root, root + "/holder.log");
    const std::string netns = "--net=/proc/" + std::to_string(holder.pid()) + "/ns/net";
    const auto ready = Clock::now() + kReadyWait;
    // Until unshare has made it, the holder is still in this namespace.
    while (std::filesystem::read_symlink("/proc/" + std::to_string(holder.pid()) + "/ns/net") ==
           std::filesystem::read_symlink("/proc/self/ns/net")) {
        if (Clock::now() >= ready) {
            throw std::runtime_error("tls: no network namespace of its own: " + readAll(root + "/holder.log"));
        }
        std::this_thread::sleep_for(1ms);
    }
    for (;;) {
        Started loopbackUp({kNsenter, netns, "--", kIp, "link", "set", "lo", "up"}, root,
                                 root + "/ip.log");
        if (loopbackUp.waitExit(ready) == std::optional<int>(0)) {
            break;
        }
        if (Clock::now() >= ready) {
            throw std::runtime_error("tls: cannot take loopback up in a namespace of its own: " +
                                     readAll(root + "/ip.log"));
        }
        std::this_thread::sleep_for(20ms);
    }
    const Started server({kNsenter, netns, "--", o_.server, "--listen=127.0.0.1", "--proxy-protocol-from=127.0.0.1"},
                         served, root + "/server.log");
    const Started haproxy({kNsenter, netns, "--", kHaproxy, "-db", "-f", files + "/haproxy.cfg"}, root,
                          root + "/haproxy.log");
    const std::vector<std::string> tlsClient{kNsenter,
                                             netns,
                                             "--",
                                             o_.client,
                                             "--tls",
                                             "--ca-file=" + authority.file("ca.pem"),
                                             "--cert=" + authority.file("client.pem"),
                                             "--key=" + authority.file("client.key"),
                                             kTlsAddress};
    const std::vector<std::string> clearClient{kNsenter, netns, "--", o_.client, kClearAddress};
    // Both ways through work before anything is timed: one small upload each.
    for (const std::vector<std::string> *client : {&tlsClient, &clearClient}) {
        for (;;) {
            std::vector<std::string> argv = *client;
            argv.insert(argv.begin() + 4, "--name=ready");
            argv.push_back("small.jpg");
            Started once(argv, sourceDir_, root + "/ready.log");
            if (once.waitExit(Clock::now() + kRowWait) == std::optional<int>(0)) {
                verifyStored(served + "/ready.jpg", small_);
                break;
            }
            if (Clock::now() >= ready) {
                throw std::runtime_error("tls: no upload through HAProxy: " + readAll(root + "/ready.log") +
                                         readAll(root + "/haproxy.log") + readAll(root + "/server.log"));
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::vector<double> overTls;
    std::vector<double> inTheClear;
    const std::vector<char> &big = sources_[0];
    for (int trial = 0; trial < bigTrials(); ++trial) {
        const auto deadline = Clock::now() + kRowWait;
        const auto one = [&](const std::vector<std::string> &argv, const std::string &name, std::vector<double> &times) {
            ClientProcess client(argv, sourceDir_, deadline);
            times.push_back(client.upload("big.jpg", name, deadline));
            client.finish();
            verifyStored(served + "/" + name + ".jpg", big);
        };
        // Who goes first alternates, so a drift of the machine favours neither.
        if (trial % 2 == 0) {
            one(tlsClient, "tls", overTls);
            one(clearClient, "clear", inTheClear);
        } else {
            one(clearClient, "clear", inTheClear);
            one(tlsClient, "tls", overTls);
        }
    }
    table_.ratio("one maximal upload through HAProxy with TLS, the client's certificate verified",
                 groupMedians(overTls, bigGroup()), groupMedians(inTheClear, bigGroup()), kMs,
                 "HAProxy in the clear", Target{});
}

} // namespace bench
