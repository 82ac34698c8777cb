// Several servers behind HAProxy, as a scaled-out deployment runs them: the
// balancer, each server and the clients on hosts of their own (network
// namespaces joined by veth pairs), every server storing into one directory.
// Everything here is made by the test and goes with it: the namespaces have
// no names (they live only as long as their processes), and every process is
// stopped by its PID.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.hpp"

namespace scaleout {

namespace ts = testing_support;
using namespace std::chrono_literals;

inline constexpr int kServerCount = 3;
// Addresses of the test's own links; no one else sees them.
inline constexpr const char *kBalancerAddress = "10.12.0.1";
inline constexpr const char *kClientsAddress = "10.12.0.2";
// The same two hosts' IPv6 addresses on their link, where there is IPv6.
inline constexpr const char *kBalancerIpv6Address = "fd12::1";
inline constexpr const char *kClientsIpv6Address = "fd12::2";
std::string serverAddress(int index);       // the server's own address
std::string balancerAddressFor(int index);  // the balancer's on that server's link
std::string serverName(int index);          // as in the balancer's configuration
// The servers' option naming the balancer's addresses, from which each
// connection begins with a PROXY header (deploy/haproxy.cfg sends one).
std::string trustTheBalancer();

// A host: a network and host-name namespace held open by a small process;
// with `ownMounts`, a mount namespace of its own too (private propagation),
// where what it mounts is seen by it alone.
class Host {
public:
    explicit Host(const std::string &hostName, bool ownMounts = false);
    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] std::string netns() const;
    [[nodiscard]] std::string uts() const;
    [[nodiscard]] bool ownMounts() const { return ownMounts_; }
    // nsenter's options that enter every namespace of this host.
    [[nodiscard]] std::vector<std::string> enter() const;
    // Runs a shell command line on this host; true when it succeeded.
    bool run(const std::string &commandLine, std::string *output = nullptr);

private:
    std::optional<ts::Process> holder_;
    pid_t pid_ = -1;
    bool ownMounts_ = false;
};

// Prefixes a command so that it gets SIGKILL when the test process ends,
// also when no destructor runs (a time-out, a crash).
std::vector<std::string> endingWithTheTest(std::vector<std::string> argv);

// HAProxy as deploy/haproxy.cfg ships it, for the first `servers` server
// lines, with the test's addresses and paths (see ScaleOutSupport.cpp).
std::string testConfiguration(const std::string &statsSocket, int servers = 3);

// Thrown where namespaces cannot be made: the test skips.
struct NoNamespaces {
    std::string why;
};

// A TCP connection made from `host` (its socket lives in that host's
// network namespace) to `address` on the service port, from `source` when
// given; throws when it cannot be made.
ts::Connection connectFrom(const Host &host, const std::string &address,
                           const std::optional<std::string> &source = std::nullopt);

// Where the link is needed at once: IPv6 addresses without duplicate
// address detection (nodad), which would keep them unusable for a while.
// False, with the reason, where the host has no IPv6.
bool addIpv6Address(Host &host, const std::string &addressWithPrefix, const std::string &device,
                    std::string &why);

// One server of the arrangement: the real server on its host, in a process-id
// namespace of its own, so that it and its serving processes end together
// when it is killed, as on a host that dies.
class ServerHost {
public:
    // On a host with its own mounts, the server's working directory is
    // `storeDir` as that host sees it; `options` go on its command line.
    ServerHost(int index, const std::string &storeDir, const std::string &logDir, bool ownMounts = false,
               std::vector<std::string> options = {});
    void start(const std::optional<std::string> &preload);
    // Kills the server's listener by its PID; the kernel then ends every
    // serving process of its namespace. Waits until all are gone.
    void kill();
    // Stops the listener as an operator does, with SIGTERM, once its serving
    // processes have ended (they would end with its namespace); returns the
    // listener's exit status, or nullopt when it did not end in time.
    std::optional<int> terminate();
    [[nodiscard]] int starts() const { return starts_; }
    [[nodiscard]] pid_t listenerPid() const { return listenerPid_; }
    [[nodiscard]] std::string log() const;
    // Where each serving process waits (kernel wait channel and stack), for
    // failure messages.
    [[nodiscard]] std::string servingState() const;
    [[nodiscard]] Host &host() { return host_; }
    [[nodiscard]] const std::string &hostName() const { return hostName_; }

private:
    int index_;
    std::string hostName_;
    std::string storeDir_;
    std::string logPath_;
    Host host_;
    std::vector<std::string> options_;
    std::optional<ts::Process> wrapper_;
    pid_t listenerPid_ = -1;
    int starts_ = 0;
};

struct ServerStat {
    std::string status; // "UP", "DOWN", ...
    long current = 0;   // sessions open now
    long total = 0;     // sessions since the balancer started
    long weight = 0;    // the effective weight (0: no new session)
    // The agent check's last result: "L7OK" for "up ...", "CHECKED" for a
    // weight alone, "L7STS" for "down", "L4CON" when nothing answered.
    std::string agentStatus;
};

// A command on a balancer's stats socket, and its servers' lines of
// "show stat".
std::string askStatsSocket(const std::string &socketPath, const std::string &command);
std::map<std::string, ServerStat> balancerStats(const std::string &statsSocket);

// The whole arrangement, made in the constructor and taken down in the
// destructor (also when a check failed).
class Arrangement {
public:
    // `namedTemporaries`: servers run as on a file system without unnamed
    // files (NFS), so their named temporary files share the directory.
    // `serverOptions` go on every server's command line.
    explicit Arrangement(bool namedTemporaries, const std::vector<std::string> &serverOptions = {});
    ~Arrangement();
    Arrangement(const Arrangement &) = delete;
    Arrangement &operator=(const Arrangement &) = delete;

    [[nodiscard]] const std::string &storeDir() const { return store_.path(); }
    [[nodiscard]] const std::string &clientDir() const { return clientFiles_.path(); }
    ServerHost &server(int index) { return *servers_[static_cast<std::size_t>(index)]; }
    void restartServer(int index);
    Host &clients() { return *clients_; }
    Host &balancer() { return *balancer_; }
    // Why the clients cannot reach the balancer over IPv6; empty when they
    // can, at kBalancerIpv6Address from kClientsIpv6Address.
    [[nodiscard]] const std::string &noIpv6() const { return noIpv6_; }

    std::map<std::string, ServerStat> stats();
    // Waits until the server has the given state; false on the deadline.
    bool waitForStatus(int index, const std::string &status, std::chrono::milliseconds wait = 30s);
    // The balancer's log: client port -> server name, for ended sessions.
    std::multimap<unsigned, std::string> sessionsByClientPort();
    std::string balancerLog();
    // A command on the balancer's stats socket ("show info", ...).
    std::string askBalancer(const std::string &command);
    [[nodiscard]] const std::string &statsSocket() const { return statsSocket_; }

private:
    std::optional<std::string> preload_;
    ts::TempDir work_;
    ts::TempDir store_;
    ts::TempDir clientFiles_;
    std::optional<Host> balancer_;
    std::optional<Host> clients_;
    std::vector<std::unique_ptr<ServerHost>> servers_;
    std::optional<ts::Process> haproxy_;
    std::string statsSocket_;
    std::string haproxyLog_;
    std::string noIpv6_;
};

// The process has ended (gone, or a zombie nobody has waited for yet).
bool processGone(pid_t pid);

// Names in a directory of /proc; empty once the process has gone (its
// directory vanishes while it is read).
std::vector<std::string> procEntries(const std::string &path);

// The client's local port of its connection to the service port, read from
// /proc.
std::optional<unsigned> clientPort(pid_t pid);

// One upload by a real client process: "image f<id>.jpg", then the name
// u<id> once the client asks for it, then end of input, so the client ends
// by itself once the upload is over, whatever its outcome.
struct Upload {
    int id = 0;
    std::string content;
    std::string target;     // the host name the client is given
    std::string answer;     // the name typed at the prompt
    std::string file;       // the file in the clients' directory
    bool hold = false;      // wait at the name prompt until released
    int phase = 0;          // the test's phase when the client was started
    int startOrder = -1;    // when it was started, among all clients
    std::optional<ts::Process> client;
    bool prompted = false;
    bool named = false;
    bool finished = false;
    bool succeeded = false; // the client showed the success line
    std::optional<int> status;
    std::optional<unsigned> port;

    [[nodiscard]] const std::string &fileName() const { return file; }
    [[nodiscard]] std::string storedName() const { return answer + ".jpg"; }
    [[nodiscard]] std::string transcript() const;
};

// Runs many clients at once: keeps up to `concurrency` of the queued uploads
// running and moves each through its steps as its console output arrives.
class UploadDriver {
public:
    UploadDriver(Arrangement &arrangement, std::size_t concurrency);
    // Clients on `clients`, their files in `clientDir`.
    UploadDriver(Host &clients, std::string clientDir, std::size_t concurrency);
    // Queues an upload (the file is written now); started by step().
    Upload &add(std::string content, bool hold = false, std::string target = kBalancerAddress);
    // Queues an upload of a file already in the clients' directory.
    Upload &addExisting(const std::string &file, std::string content, bool hold, std::string target);
    // Starts one client at once, outside the queue.
    Upload &startNow(std::string content, bool hold = false, std::string target = kBalancerAddress);
    void release(Upload &upload);
    // Advances every client for up to `wait`; returns early when nothing is
    // left to do.
    void step(std::chrono::milliseconds wait);
    // Steps until `done()` holds or the deadline passes; false on the deadline.
    template <typename Condition>
    bool runUntil(Condition done, std::chrono::milliseconds wait)
    {
        const auto deadline = ts::Clock::now() + wait;
        while (!done()) {
            if (ts::Clock::now() >= deadline) {
                return false;
            }
            step(50ms);
        }
        return true;
    }
    // Every queued and running upload has finished.
    bool drain(std::chrono::milliseconds wait);
    [[nodiscard]] std::size_t finishedCount(int phase) const;
    [[nodiscard]] std::size_t running() const;
    // What the clients still running have shown, for failure messages.
    [[nodiscard]] std::string unfinished() const;
    // The most clients that ran at the same time.
    [[nodiscard]] std::size_t peakRunning() const { return peak_; }
    [[nodiscard]] const std::vector<std::unique_ptr<Upload>> &uploads() const { return uploads_; }
    void setPhase(int phase) { phase_ = phase; }
    void stopQueue() { queue_.clear(); }

private:
    void start(Upload &upload);
    void advance(Upload &upload);

    Host &clients_;
    std::string clientDir_;
    std::size_t concurrency_;
    int phase_ = 0;
    int nextId_ = 0;
    int started_ = 0;
    std::vector<std::unique_ptr<Upload>> uploads_;
    std::vector<Upload *> queue_;
    std::size_t peak_ = 0;
};

} // namespace scaleout
