#include "ScaleOutSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Loopback.hpp"
#include "TcpTable.hpp"

namespace scaleout {
namespace {

constexpr const char *kNsenter = "/usr/bin/nsenter";
constexpr const char *kSetpriv = "/usr/bin/setpriv";
constexpr const char *kUnshare = "/usr/bin/unshare";
constexpr const char *kShell = "/bin/sh";
constexpr const char *kHaproxy = "/usr/sbin/haproxy";
// Shared by the balancer's server lines, connectFrom() and clientPort(), which recognises a
// client's connection by this remote port.
constexpr unsigned kServicePort = 26386;
// This text and the two below are matched byte for byte against the programs' output, spelling
// included.
constexpr std::string_view kListening = "server: waiting for connections...\n";
constexpr std::string_view kUploadSuccess = "Image transmittion ended up successfully!\n";
constexpr std::string_view kNamePrompt = "Enter name: ";
// Longest a step of setting up or taking down the arrangement may take.
constexpr auto kSetUpWait = 20s;

bool fileHolds(const std::string &path, std::string_view text)
{
    return ts::readFile(path).find(text) != std::string::npos;
}

// The caller has to have checked the prefix: substr throws if the line is shorter than it.
std::string withoutPrefix(const std::string &line, std::string_view prefix)
{
    return line.substr(prefix.size());
}

// rfind with position 0 tries the start of the line and nothing further, where find would search
// the whole line.
bool startsWith(const std::string &line, std::string_view prefix)
{
    return line.rfind(prefix, 0) == 0;
}

// The deployed configuration with the test's addresses and paths put in, and
// without what only a system installation has: the chroot, the service user
// and the daemon mode (the test runs the balancer as its own child, by PID).
// Every timing, check, retry and balancing setting stays as deployed.
} // namespace

// Each line is dropped, rewritten or copied unchanged. What has to be rewritten is counted, and a
// deployed file that no longer contains it ends in an exception instead of a balancer running with
// untested settings.
std::string testConfiguration(const std::string &statsSocket, int serverCount)
{
    std::ifstream in(std::string{IT_SOURCE_DIR} + "/deploy/haproxy.cfg");
    if (!in) {
        throw std::runtime_error("deploy/haproxy.cfg not found");
    }
    std::ostringstream out;
    std::string line;
    int servers = 0;
    bool logSet = false;
    bool statsSet = false;
    while (std::getline(in, line)) {
        // The patterns include the four-space indentation; a line indented otherwise is not
        // recognised and is copied as it is.
        if (startsWith(line, "    chroot ") || startsWith(line, "    user ") ||
            startsWith(line, "    group ") || line == "    daemon") {
            continue;
        }
        if (startsWith(line, "    log /dev/log")) {
            out << "    log stdout format raw local0\n";
            logSet = true;
            continue;
        }
        if (startsWith(line, "    stats socket ")) {
            // Only the path is replaced. For "/a/b mode 600" the path is "/a/b" and rest is " mode
            // 600", which keeps its leading space and is appended as it stands.
            std::istringstream fields(withoutPrefix(line, "    stats socket "));
            std::string path;
            std::string rest;
            fields >> path;
            std::getline(fields, rest);
            out << "    stats socket " << statsSocket << rest << "\n";
            statsSet = true;
            continue;
        }
        if (startsWith(line, "    server ")) {
            std::istringstream fields(withoutPrefix(line, "    server "));
            std::string name;
            std::string address;
            std::string rest;
            fields >> name >> address;
            std::getline(fields, rest);
            // Servers beyond the wanted number are dropped before their names are looked at. With
            // serverCount 1, image1 is kept and later server lines vanish.
            if (servers >= serverCount) {
                continue;
            }
            if (name != serverName(servers)) {
                throw std::runtime_error("deploy/haproxy.cfg: unexpected server line: " + line);
            }
            out << "    server " << name << " " << serverAddress(servers) << ":" << kServicePort
                << rest << "\n";
            ++servers;
            continue;
        }
        out << line << "\n";
    }
    if (servers != serverCount || !logSet || !statsSet) {
        throw std::runtime_error("deploy/haproxy.cfg: server, log or stats socket lines not found");
    }
    return out.str();
}

// Sends one command and reads until the balancer closes the connection, as it does after
// answering. Any failure gives an empty or partial reply instead of an exception, so polling
// callers can simply ask again.
std::string askStatsSocket(const std::string &socketPath, const std::string &command)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    struct sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so a path exactly as long as sun_path is
    // refused too.
    if (socketPath.size() >= sizeof address.sun_path) {
        ::close(fd);
        return {};
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
        const std::string line = command + "\n";
        // MSG_NOSIGNAL turns a connection closed by the balancer into an error return; SIGPIPE
        // would end the test process. A command sent in part counts as failed.
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            const auto deadline = ts::Clock::now() + 5s;
            for (;;) {
                struct pollfd p{fd, POLLIN, 0};
                // Polling in slices of 100 ms lets the 5 second deadline be checked again even
                // when nothing arrives.
                if (ts::Clock::now() >= deadline || ::poll(&p, 1, 100) < 0) {
                    break;
                }
                // A hang-up is read as well: data may still be waiting, and the read that returns
                // 0 ends the loop.
                if ((p.revents & (POLLIN | POLLHUP)) == 0) {
                    continue;
                }
                char chunk[8192];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                reply.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return reply;
}

namespace {

// Empty fields inside a line are kept, so columns stay aligned, but a trailing comma adds none:
// "a,,b," gives three fields. Header and data lines go through the same split and can be compared
// by position.
std::vector<std::string> splitCsv(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) {
        fields.push_back(field);
    }
    return fields;
}

} // namespace

// A zombie counts as gone: it has ended and merely waits for its parent to collect it.
bool processGone(pid_t pid)
{
    const std::string stat = ts::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain some. In "42 (a) b) Z 1" the last ')' is the right one, and the state is two
    // characters after it.
    const std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                            stat[close + 2] == 'Z');
}

// A process the test starts must not outlive it, also when the test is
// killed (a time-out, a crash) and no destructor runs: it gets SIGKILL when
// the test process ends. Servers pass that on to their serving processes,
// which die with their process-id namespace.
std::vector<std::string> endingWithTheTest(std::vector<std::string> argv)
{
    // setpriv replaces itself with the command, so the process id seen by the test is the
    // command's. Linux ties the signal to the thread that started the process, so that thread has
    // to live as long as the process is needed.
    argv.insert(argv.begin(), {kSetpriv, "--pdeathsig", "KILL", "--"});
    return argv;
}

// Each server has a /24 of its own with the balancer at .1 and the server at .2: index 0 gives
// 10.12.1.2. The index is shifted by one because 10.12.0 belongs to the clients.
std::string serverAddress(int index) { return "10.12." + std::to_string(index + 1) + ".2"; }
std::string balancerAddressFor(int index) { return "10.12." + std::to_string(index + 1) + ".1"; }
std::string serverName(int index) { return "image" + std::to_string(index + 1); }

std::string trustTheBalancer()
{
    std::string option = "--proxy-protocol-from=";
    for (int i = 0; i < kServerCount; ++i) {
        option += (i == 0 ? "" : ",") + balancerAddressFor(i);
    }
    return option;
}

// Connects from inside the host's network to the service port and throws on any failure. With a
// source, the socket is bound to that address; port 0 leaves the choice of port to the kernel.
ts::Connection connectFrom(const Host &host, const std::string &address, const std::optional<std::string> &source)
{
    struct sockaddr_storage peer{};
    socklen_t peerLength = 0;
    struct sockaddr_storage local{};
    socklen_t localLength = 0;
    if (!loopback::socketAddress(address, static_cast<std::uint16_t>(kServicePort), peer, peerLength)) {
        throw std::runtime_error("not an address: " + address);
    }
    if (source && !loopback::socketAddress(*source, 0, local, localLength)) {
        throw std::runtime_error("not an address: " + *source);
    }
    // A socket belongs to the namespace it was made in: a thread of its own
    // enters the host's, makes it there and ends, and this process stays
    // where it was.
    int fd = -1;
    std::string failure;
    // setns changes the calling thread alone. The join makes the captured references valid for the
    // thread's whole life and lets fd and failure be read below without a lock.
    std::thread([&] {
        const int ns = ::open(host.netns().c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
            failure = std::string("enter the host's network namespace: ") + std::strerror(errno);
        } else {
            // The family follows the parsed address, so IPv4 and IPv6 take the same path.
            // Non-blocking, so that the connect below can be given up at its deadline.
            fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        }
        if (ns >= 0) {
            ::close(ns);
        }
    }).join();
    if (fd < 0) {
        throw std::runtime_error(failure.empty() ? std::string("socket: ") + std::strerror(errno) : failure);
    }
    ts::Connection connection(fd);
    if (source && ::bind(fd, reinterpret_cast<struct sockaddr *>(&local), localLength) < 0) {
        throw std::runtime_error("bind " + *source + ": " + std::strerror(errno));
    }
    const int error = loopback::connectByDeadline(fd, peer, peerLength, ts::Clock::now() + 10s);
    if (error != 0) {
        throw std::runtime_error("connect to " + address + ": " + std::strerror(error));
    }
    return connection;
}

// Returns false where IPv6 is not to be had and leaves the decision to the caller; why is written
// on failure alone.
bool addIpv6Address(Host &host, const std::string &addressWithPrefix, const std::string &device, std::string &why)
{
    if (::access("/proc/sys/net/ipv6", F_OK) != 0) {
        why = "the kernel has no IPv6";
        return false;
    }
    std::string output;
    // nodad skips duplicate address detection, during which a new address is tentative and cannot
    // yet be used, so connections right after set-up would fail.
    if (!host.run("ip -6 addr add " + addressWithPrefix + " dev " + device + " nodad", &output)) {
        why = "no IPv6 address can be added to " + device + ": " + output;
        return false;
    }
    return true;
}

Host::Host(const std::string &hostName, bool ownMounts) : ownMounts_(ownMounts)
{
    // The holder enters new namespaces, names its host and waits for the end
    // of its input, which comes at the latest when the test process ends.
    ts::ProcessOptions options;
    std::vector<std::string> argv{kUnshare, "--net", "--uts"};
    // Private propagation keeps mounts made inside this host from appearing in the test's own
    // mount namespace.
    if (ownMounts) {
        argv.insert(argv.end(), {"--mount", "--propagation", "private"});
    }
    // The name is passed as an argument, "holder" being $0 and the name $1, so the shell does not
    // interpret its characters. "ready" is printed after the namespaces exist and the name is set.
    argv.insert(argv.end(), {"--", kShell, "-c", "hostname \"$1\" && echo ready && read _", "holder", hostName});
    holder_.emplace(endingWithTheTest(argv), options);
    if (!holder_->out.waitFor("ready\n", kSetUpWait)) {
        // A type of its own, so that tests can tell a machine without namespaces from a broken
        // set-up and skip.
        throw NoNamespaces{"cannot make network namespaces: " + holder_->err.text()};
    }
    // Neither setpriv nor unshare forks here, so this is the id of the shell inside the new
    // namespaces, and its /proc entries lead to them.
    pid_ = holder_->pid();
}

// This path and the one below are valid while the holder runs; after that the process id may
// belong to another process.
std::string Host::netns() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
std::string Host::uts() const { return "/proc/" + std::to_string(pid_) + "/ns/uts"; }

// Options for nsenter. The mount namespace is named just for a host that has its own; other hosts
// share the test's.
std::vector<std::string> Host::enter() const
{
    std::vector<std::string> options{"--net=" + netns(), "--uts=" + uts()};
    if (ownMounts_) {
        options.push_back("--mount=/proc/" + std::to_string(pid_) + "/ns/mnt");
    }
    return options;
}

// The line goes through a shell, so && and redirections work inside the host. Unlike hostName
// above, its text is interpreted, so callers have to put plain words into it.
bool Host::run(const std::string &commandLine, std::string *output)
{
    std::vector<std::string> argv{kNsenter};
    const std::vector<std::string> into = enter();
    argv.insert(argv.end(), into.begin(), into.end());
    argv.insert(argv.end(), {"--", kShell, "-c", commandLine});
    return ts::runToEnd(argv, output, kSetUpWait);
}

// Makes the host but starts no server, so its network can be set up first; start() comes after
// that.
ServerHost::ServerHost(int index, const std::string &storeDir, const std::string &logDir, bool ownMounts,
                       std::vector<std::string> options)
    : index_(index), hostName_(serverName(index)), storeDir_(storeDir),
      logPath_(logDir + "/" + serverName(index)), host_(serverName(index), ownMounts), options_(std::move(options))
{
}

void ServerHost::start(const std::optional<std::string> &preload)
{
    ++starts_;
    // Each start has its own log file, such as image1-2.log. With a shared file, the listening
    // line of an earlier run would pass for that of the new one.
    const std::string log = logPath_ + "-" + std::to_string(starts_) + ".log";
    ts::ProcessOptions options;
    options.workingDirectory = storeDir_;
    options.stdoutFile = log;
    options.stdinFromPipe = false;
    // Declared outside the if so that it lasts until start() returns and covers the launch below.
    std::optional<ts::ScopedPreload> stand_in;
    if (preload) {
        stand_in.emplace(*preload);
    }
    // The server is the first process of its process-id namespace: process
    // ids repeat across the servers, as they do across real hosts.
    // The balancer sends each connection's PROXY header, as deployed.
    std::vector<std::string> argv{kNsenter};
    const std::vector<std::string> into = host_.enter();
    argv.insert(argv.end(), into.begin(), into.end());
    argv.emplace_back("--");
    if (host_.ownMounts()) {
        // The directory as this host's mounts show it, not the one below
        // (nsenter's --wd would open it before entering them).
        argv.insert(argv.end(), {"/usr/bin/env", "--chdir=" + storeDir_});
    }
    // unshare --pid puts children, not the caller, into the new namespace, hence --fork. This
    // leaves a wrapper whose single child is the server; --kill-child ends the server if the
    // wrapper is killed.
    argv.insert(argv.end(),
                {kUnshare, "--pid", "--fork", "--kill-child", "--", ts::serverBinary(), trustTheBalancer()});
    argv.insert(argv.end(), options_.begin(), options_.end());
    wrapper_.emplace(endingWithTheTest(argv), options);
    const auto deadline = ts::Clock::now() + kSetUpWait;
    listenerPid_ = -1;
    while (ts::Clock::now() < deadline) {
        // The wrapper has no child until it has forked, so the lookup is repeated. Other methods
        // signal listenerPid_ and not the wrapper.
        if (listenerPid_ < 0) {
            const std::vector<pid_t> children = ts::childrenOf(wrapper_->pid());
            if (children.size() == 1) {
                listenerPid_ = children[0];
            }
        }
        // Both are needed: the process id for later signals, and the log line as proof that
        // connections are accepted.
        if (listenerPid_ > 0 && fileHolds(log, kListening)) {
            return;
        }
        // Also the pause of this loop, while it keeps the wrapper's error output for the message
        // below.
        wrapper_->err.pump(10ms);
        if (!wrapper_->running()) {
            break;
        }
    }
    // Reached by the deadline and by a wrapper that ended early.
    throw std::runtime_error(serverName(index_) + " did not start: " + ts::readFile(log) +
                             wrapper_->err.text());
}

void ServerHost::kill()
{
    // Collected before the kill: once the listener is dead, its children can no longer be found
    // through it.
    const std::vector<pid_t> serving = ts::childrenOf(listenerPid_);
    if (::kill(listenerPid_, SIGKILL) < 0) {
        throw std::runtime_error("kill " + std::to_string(listenerPid_) + ": " + std::strerror(errno));
    }
    if (!wrapper_->waitExit(kSetUpWait)) {
        throw std::runtime_error("the killed server's wrapper did not end");
    }
    // The kernel ends the rest of the namespace with its first process.
    const auto deadline = ts::Clock::now() + kSetUpWait;
    // The wrapper's end does not show that these processes are gone, and one still alive could go
    // on writing to the store.
    for (const pid_t pid : serving) {
        while (!processGone(pid)) {
            if (ts::Clock::now() >= deadline) {
                throw std::runtime_error("a serving process outlived its server");
            }
            std::this_thread::sleep_for(5ms);
        }
    }
}

// Lets the serving processes finish before asking the listener to stop. If some are still there at
// the deadline, the signal is sent all the same. The result is empty if the wrapper does not end
// in time.
std::optional<int> ServerHost::terminate()
{
    const auto deadline = ts::Clock::now() + kSetUpWait;
    while (!ts::childrenOf(listenerPid_).empty() && ts::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (::kill(listenerPid_, SIGTERM) < 0) {
        throw std::runtime_error("kill " + std::to_string(listenerPid_) + ": " + std::strerror(errno));
    }
    // The wrapper ends with the listener's status.
    return wrapper_->waitExit(kSetUpWait);
}

namespace {

// Tells where in the kernel a process is waiting, for the message of a test that hangs. The stack
// file can be read by root alone.
std::string waitState(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    return "pid " + std::to_string(pid) + " wchan " + ts::readFile(proc + "/wchan") + "\n" +
           ts::readFile(proc + "/stack");
}

} // namespace

std::string ServerHost::servingState() const
{
    std::string text;
    for (const pid_t serving : ts::childrenOf(listenerPid_)) {
        text += waitState(serving) + "\n";
    }
    return text;
}

std::string ServerHost::log() const
{
    std::string all;
    for (int i = 1; i <= starts_; ++i) {
        all += ts::clientEvents(ts::readFile(logPath_ + "-" + std::to_string(i) + ".log"));
    }
    return all;
}

Arrangement::Arrangement(bool namedTemporaries, const std::vector<std::string> &serverOptions)
{
    if (namedTemporaries) {
        preload_ = SCALEOUT_NO_UNNAMED_FILES_LIB;
    }
    if (!ts::inPrivateNetwork()) {
        throw NoNamespaces{"the test process has no network namespace of its own"};
    }
    balancer_.emplace("balancer");
    clients_.emplace("clients");
    for (int i = 0; i < kServerCount; ++i) {
        servers_.push_back(std::make_unique<ServerHost>(i, store_.path(), work_.path(), false, serverOptions));
    }
    const std::string ip = ts::ipCommand();
    if (ip.empty()) {
        throw std::runtime_error("iproute2's ip command is not installed");
    }
    std::string output;
    // Links from the balancer to each server and to the clients; created from
    // the test's own namespace straight into the hosts'.
    auto link = [&](const std::string &balancerEnd, pid_t peer) {
        if (!ts::runToEnd({ip, "link", "add", balancerEnd, "netns", std::to_string(balancer_->pid()), "type",
                           "veth", "peer", "name", "eth0", "netns", std::to_string(peer)},
                          &output, kSetUpWait)) {
            throw NoNamespaces{"cannot make veth pairs: " + output};
        }
    };
    link("c0", clients_->pid());
    std::string balancerSetUp = "ip link set lo up && ip addr add 10.12.0.1/24 dev c0 && ip link set c0 up"
                                " && echo 1 > /proc/sys/net/ipv4/ip_forward";
    for (int i = 0; i < kServerCount; ++i) {
        const std::string end = "s" + std::to_string(i);
        link(end, servers_[static_cast<std::size_t>(i)]->host().pid());
        balancerSetUp += " && ip addr add " + balancerAddressFor(i) + "/24 dev " + end +
                         " && ip link set " + end + " up";
        const std::string serverSetUp = "ip link set lo up && ip addr add " + serverAddress(i) +
                                        "/24 dev eth0 && ip link set eth0 up && ip route add default via " +
                                        balancerAddressFor(i);
        if (!servers_[static_cast<std::size_t>(i)]->host().run(serverSetUp, &output)) {
            throw std::runtime_error("server host set-up failed: " + output);
        }
    }
    if (!balancer_->run(balancerSetUp, &output)) {
        throw std::runtime_error("balancer host set-up failed: " + output);
    }
    if (!clients_->run("ip link set lo up && ip addr add 10.12.0.2/24 dev eth0 && ip link set eth0 up"
                       " && ip route add default via 10.12.0.1",
                       &output)) {
        throw std::runtime_error("client host set-up failed: " + output);
    }
    // The clients reach the balancer over IPv6 too, where there is IPv6.
    if (addIpv6Address(*balancer_, std::string{kBalancerIpv6Address} + "/64", "c0", noIpv6_)) {
        (void)addIpv6Address(*clients_, std::string{kClientsIpv6Address} + "/64", "eth0", noIpv6_);
    }

    for (auto &server : servers_) {
        server->start(preload_);
    }

    statsSocket_ = work_.file("balancer.sock");
    haproxyLog_ = work_.file("balancer.log");
    const std::string config = work_.file("haproxy.cfg");
    ts::writeFile(config, testConfiguration(statsSocket_));
    if (::access(kHaproxy, X_OK) != 0) {
        throw std::runtime_error("haproxy is not installed (scripts/run-tests.sh installs it)");
    }
    ts::ProcessOptions options;
    options.stdoutFile = haproxyLog_;
    options.stdinFromPipe = false;
    haproxy_.emplace(endingWithTheTest({kNsenter, "--net=" + balancer_->netns(), "--", kHaproxy, "-db", "-f", config}),
                     options);
    for (int i = 0; i < kServerCount; ++i) {
        if (!waitForStatus(i, "UP")) {
            throw std::runtime_error("the balancer did not find " + serverName(i) + " up: " +
                                     haproxy_->err.text() + ts::readFile(haproxyLog_));
        }
    }
}

Arrangement::~Arrangement()
{
    // Processes first, by PID (their holders' destructors do the same); the
    // namespaces and links vanish with the last process in them.
    haproxy_.reset();
    servers_.clear();
    clients_.reset();
    balancer_.reset();
}

// Uses the constructor's preload_ again, so the server comes back under the conditions it first
// ran with.
void Arrangement::restartServer(int index) { servers_[static_cast<std::size_t>(index)]->start(preload_); }

std::map<std::string, ServerStat> Arrangement::stats() { return balancerStats(statsSocket_); }

std::map<std::string, ServerStat> balancerStats(const std::string &statsSocket)
{
    std::map<std::string, ServerStat> result;
    std::istringstream csv(askStatsSocket(statsSocket, "show stat"));
    std::string line;
    std::vector<std::string> header;
    while (std::getline(csv, line)) {
        if (startsWith(line, "# ")) {
            header = splitCsv(line.substr(2));
            continue;
        }
        const std::vector<std::string> fields = splitCsv(line);
        // One line per server; the backend's own totals are left out.
        if (header.empty() || fields.size() < header.size() || fields[0] != "image_servers" ||
            fields[1] == "BACKEND") {
            continue;
        }
        ServerStat stat;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (header[i] == "status") {
                stat.status = fields[i];
            } else if (header[i] == "scur" && !fields[i].empty()) {
                stat.current = std::stol(fields[i]);
            } else if (header[i] == "stot" && !fields[i].empty()) {
                stat.total = std::stol(fields[i]);
            } else if (header[i] == "weight" && !fields[i].empty()) {
                stat.weight = std::stol(fields[i]);
            } else if (header[i] == "agent_status") {
                stat.agentStatus = fields[i];
            }
        }
        result[fields[1]] = stat;
    }
    return result;
}

// Looks before it checks the time, so even a wait of zero asks once.
bool Arrangement::waitForStatus(int index, const std::string &status, std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    for (;;) {
        const auto all = stats();
        const auto found = all.find(serverName(index));
        // "UP 1/2" and the like are on their way, not there yet.
        if (found != all.end() && found->second.status == status) {
            return true;
        }
        if (ts::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string Arrangement::balancerLog() { return ts::readFile(haproxyLog_); }

std::string Arrangement::askBalancer(const std::string &command)
{
    return askStatsSocket(statsSocket_, command);
}

std::multimap<unsigned, std::string> Arrangement::sessionsByClientPort()
{
    // tcplog: "<client ip>:<port> [<date>] <frontend> <backend>/<server> ...",
    // written when a session ends; sessions of one port keep their order.
    std::multimap<unsigned, std::string> sessions;
    std::istringstream log(balancerLog());
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        std::string client;
        std::string date;
        std::string frontend;
        std::string route;
        fields >> client >> date >> frontend >> route;
        const std::size_t colon = client.rfind(':');
        const std::size_t slash = route.find('/');
        // Other log lines, such as the balancer's notices, have no such address or route. Sessions
        // of clients on other addresses, IPv6 included, are left out too.
        if (colon == std::string::npos || slash == std::string::npos ||
            client.substr(0, colon) != "10.12.0.2") {
            continue;
        }
        sessions.emplace(static_cast<unsigned>(std::stoul(client.substr(colon + 1))),
                         route.substr(slash + 1));
    }
    return sessions;
}

// Empty when the directory cannot be opened, as happens when a process ends between being listed
// and being looked at.
std::vector<std::string> procEntries(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const struct dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    (void)::closedir(dir);
    return names;
}

// The process's /proc directory shows the TCP table of its own network namespace, not the test's.
// That table covers the whole host, so the inodes pick out the sockets of this one process.
std::optional<unsigned> clientPort(pid_t pid)
{
    const std::set<std::string> inodes = tcp_table::socketInodes(pid);
    for (const tcp_table::TcpSocket &s : tcp_table::sockets("/proc/" + std::to_string(pid))) {
        if (inodes.count(s.inode) == 1 && s.remotePort == kServicePort) {
            return s.localPort;
        }
    }
    return std::nullopt;
}

std::string Upload::transcript() const
{
    if (!client) {
        return "upload " + std::to_string(id) + ": not started";
    }
    return "upload " + std::to_string(id) + " (phase " + std::to_string(phase) + ", status " +
           (status ? std::to_string(*status) : std::string{"running"}) + "):\n" + client->out.text() +
           "\n[stderr] " + client->err.text();
}

UploadDriver::UploadDriver(Arrangement &arrangement, std::size_t concurrency)
    : UploadDriver(arrangement.clients(), arrangement.clientDir(), concurrency)
{
}

// Starts nothing: uploads are queued by add() and run from step().
UploadDriver::UploadDriver(Host &clients, std::string clientDir, std::size_t concurrency)
    : clients_(clients), clientDir_(std::move(clientDir)), concurrency_(concurrency)
{
}

Upload &UploadDriver::add(std::string content, bool hold, std::string target)
{
    // Named with the id that addExisting() is about to assign, so upload 7 sends f7.jpg and
    // answers u7.
    const std::string file = "f" + std::to_string(nextId_) + ".jpg";
    ts::writeFile(clientDir_ + "/" + file, content);
    return addExisting(file, std::move(content), hold, std::move(target));
}

Upload &UploadDriver::addExisting(const std::string &file, std::string content, bool hold, std::string target)
{
    auto upload = std::make_unique<Upload>();
    upload->id = nextId_++;
    upload->answer = "u" + std::to_string(upload->id);
    upload->file = file;
    upload->content = std::move(content);
    upload->hold = hold;
    upload->target = std::move(target);
    // Held through pointers, so the reference returned here and those in queue_ stay valid while
    // uploads_ grows.
    uploads_.push_back(std::move(upload));
    queue_.push_back(uploads_.back().get());
    return *uploads_.back();
}

Upload &UploadDriver::startNow(std::string content, bool hold, std::string target)
{
    Upload &upload = add(std::move(content), hold, std::move(target));
    // add() has just put this upload last in the queue; taking it out keeps step() from starting
    // it a second time. The concurrency limit is not consulted.
    queue_.pop_back();
    start(upload);
    return upload;
}

void UploadDriver::start(Upload &upload)
{
    upload.phase = phase_;
    upload.startOrder = started_++;
    ts::ProcessOptions options;
    options.workingDirectory = clientDir_;
    upload.client.emplace(
        endingWithTheTest({kNsenter, "--net=" + clients_.netns(), "--", ts::clientBinary(), upload.target}),
        options);
    // Just the command is sent. The name follows in advance(), once the client has asked for it,
    // which lets a test stop a client in mid-upload.
    upload.client->writeStdin("image " + upload.fileName() + "\n");
}

// If the client is already at its prompt the name goes out at once, otherwise in a later step.
void UploadDriver::release(Upload &upload)
{
    upload.hold = false;
    advance(upload);
}

// Moves one upload as far as its output allows: started, prompted, named, finished. The flags make
// each action happen once, so it may be called at any time, before the start and after the end
// too.
void UploadDriver::advance(Upload &upload)
{
    if (!upload.client || upload.finished) {
        return;
    }
    const std::string &shown = upload.client->out.text();
    if (!upload.prompted && shown.find(kNamePrompt) != std::string::npos) {
        upload.prompted = true;
        // Looked up while the client waits at its prompt: once it has ended, its sockets are gone
        // from /proc.
        upload.port = clientPort(upload.client->pid());
    }
    if (upload.prompted && !upload.named && !upload.hold) {
        upload.named = true;
        upload.client->writeStdin(upload.answer + "\n");
        // The client ends at the next console read, after the upload.
        upload.client->closeStdin();
    }
    upload.succeeded = shown.find(kUploadSuccess) != std::string::npos;
    // Both pipes have to be at their end first, so that the transcript is complete. A client that
    // has closed them but not exited within a second stays unfinished and is tried again in the
    // next step.
    if (upload.client->out.ended() && upload.client->err.ended()) {
        upload.status = upload.client->waitExit(1s);
        upload.finished = upload.status.has_value();
        if (upload.finished) {
            // Hundreds of clients run in one test: their pipes go as they end.
            upload.client->out.closeFd();
            upload.client->err.closeFd();
        }
    }
}

void UploadDriver::step(std::chrono::milliseconds wait)
{
    // Held uploads do not count as running, so they take no slot. With a limit of 2 and a held
    // upload ahead of two others, all three start.
    while (running() < concurrency_ && !queue_.empty()) {
        Upload *next = queue_.front();
        queue_.erase(queue_.begin());
        start(*next);
    }
    peak_ = std::max(peak_, running());
    // Two parallel lists: owners[i] is the upload whose pipe is fds[i].
    std::vector<struct pollfd> fds;
    std::vector<Upload *> owners;
    for (auto &upload : uploads_) {
        if (!upload->client || upload->finished) {
            continue;
        }
        for (ts::OutputCollector *stream : {&upload->client->out, &upload->client->err}) {
            // A pipe at its end would make poll return immediately each time and turn the wait
            // into a busy loop.
            if (stream->fd_ >= 0 && !stream->ended()) {
                fds.push_back({stream->fd_, POLLIN, 0});
                owners.push_back(upload.get());
            }
        }
    }
    if (!fds.empty()) {
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (ready > 0) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents != 0) {
                    // Each upload has two pipes in the list; the descriptor tells which one is
                    // ready. pump(0ms) takes what is there, so one client does not hold up the
                    // rest.
                    ts::OutputCollector &stream =
                        fds[i].fd == owners[i]->client->out.fd_ ? owners[i]->client->out : owners[i]->client->err;
                    stream.pump(0ms);
                }
            }
        }
    } else {
        // With nothing to poll there would be no pause at all, and a caller's loop would spin.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 10ms));
    }
    for (auto &upload : uploads_) {
        advance(*upload);
    }
}

// An upload still on hold is started but not finished, so it has to be released first or the
// condition stays false.
bool UploadDriver::drain(std::chrono::milliseconds wait)
{
    return runUntil(
        [this] {
            return queue_.empty() && std::all_of(uploads_.begin(), uploads_.end(), [](const auto &upload) {
                       return !upload->client || upload->finished;
                   });
        },
        wait);
}

std::size_t UploadDriver::finishedCount(int phase) const
{
    return static_cast<std::size_t>(std::count_if(uploads_.begin(), uploads_.end(), [phase](const auto &upload) {
        return upload->finished && upload->phase == phase;
    }));
}

// Adds to each transcript where the client is waiting in the kernel, for the message of a drain
// that ran out of time.
std::string UploadDriver::unfinished() const
{
    std::string text;
    for (const auto &upload : uploads_) {
        if (upload->client && !upload->finished) {
            text += upload->transcript() + "\n" + waitState(upload->client->pid()) + "\n";
        }
    }
    return text;
}

// Uploads that use a slot: started, not finished and not on hold. Releasing a held one can
// therefore take the number above the limit, and step() then starts no more until it falls.
std::size_t UploadDriver::running() const
{
    return static_cast<std::size_t>(std::count_if(uploads_.begin(), uploads_.end(), [](const auto &upload) {
        return upload->client && !upload->finished && !upload->hold;
    }));
}

} // namespace scaleout
