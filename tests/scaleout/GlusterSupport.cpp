#include "GlusterSupport.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace scaleout {
namespace {

constexpr const char *kNsenter = "/usr/bin/nsenter";
constexpr const char *kUnshare = "/usr/bin/unshare";
constexpr const char *kGlusterd = "/usr/sbin/glusterd";
constexpr const char *kGlusterfs = "/usr/sbin/glusterfs";
constexpr const char *kGluster = "/usr/sbin/gluster";
constexpr const char *kHaproxy = "/usr/sbin/haproxy";
constexpr const char *kShell = "/bin/sh";
// A ceiling for each step of making the cluster, not its pace: on two loaded
// CPUs a gluster command of the set-up may take many seconds.
constexpr auto kStepWait = 90s;

void makeDirectory(const std::string &path)
{
    // An existing path is accepted, and parents are not created, so callers must make the outer
    // directory first.
    if (::mkdir(path.c_str(), 0755) < 0 && errno != EEXIST) {
        throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
    }
}

std::string commandOf(pid_t pid) { return ts::readFile("/proc/" + std::to_string(pid) + "/comm"); }

// Waits by polling a condition a bounded number of times within `wait`.
template <typename Condition>
bool waitUntil(Condition done, std::chrono::milliseconds wait)
{
    // The condition is tested before the clock, so it runs at least once even with a zero wait,
    // and once more after the last sleep. The deadline does not interrupt it: a slow condition,
    // such as a gluster command, can overrun the limit.
    const auto deadline = ts::Clock::now() + wait;
    while (!done()) {
        if (ts::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void killAndWait(pid_t pid)
{
    // The guard on zero and negative values matters: kill(0) signals the caller's whole process
    // group and kill(-1) every process it may signal, and -1 is what the pid fields and lookups
    // here hold when nothing was found.
    if (pid <= 0 || processGone(pid)) {
        return;
    }
    // ESRCH means the process ended by itself between the check above and the signal, which is the
    // result wanted.
    if (::kill(pid, SIGKILL) < 0 && errno != ESRCH) {
        throw std::runtime_error("kill " + std::to_string(pid) + ": " + std::strerror(errno));
    }
    if (!waitUntil([pid] { return processGone(pid); }, kStepWait)) {
        throw std::runtime_error("process " + std::to_string(pid) + " outlived SIGKILL");
    }
}

std::vector<std::string> into(const Host &host, std::vector<std::string> argv)
{
    std::vector<std::string> full{kNsenter};
    const std::vector<std::string> options = host.enter();
    full.insert(full.end(), options.begin(), options.end());
    // Ends nsenter's own options, so that dashes in the command that follows, such as glusterd's
    // -N, are not read as nsenter's.
    full.emplace_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    return endingWithTheTest(full);
}

} // namespace

std::string storageAddress(int index) { return "10.13.0." + std::to_string(11 + index); }
std::string storingServerAddress(int index) { return "10.13.0." + std::to_string(21 + index); }

UploadOutcome outcomeOf(const Upload &upload)
{
    UploadOutcome outcome;
    // An upload whose client was never started has no flag set, which a caller can tell from the
    // three real outcomes.
    if (!upload.client) {
        return outcome;
    }
    // The client's two streams are searched as one text, so it does not matter which of them
    // carries a message. The flags are set independently: more than one can be true for the same
    // upload.
    const std::string shown = upload.client->out.text() + upload.client->err.text();
    outcome.ack = upload.succeeded;
    outcome.rst = shown.find("Server sended RST signal") != std::string::npos;
    outcome.lost = shown.find("the server closed the connection") != std::string::npos ||
                   shown.find("the server did not respond") != std::string::npos ||
                   shown.find("reading stream message") != std::string::npos;
    return outcome;
}

// brick_ is built from dir_, so dir_ must stay declared before it in the class: members are
// initialised in declaration order, not in the order of this list.
StorageHost::StorageHost(int index, const std::string &workDir)
    : index_(index), dir_(workDir + "/storage" + std::to_string(index + 1)), brick_(dir_ + "/brick"),
      host_("storage" + std::to_string(index + 1), true)
{
    // The empty name comes first because it makes dir_ itself, the parent of the other four.
    for (const char *sub : {"", "/lib", "/log", "/run", "/brick"}) {
        makeDirectory(dir_ + sub);
    }
    // Its own state, log and run directory, where glusterd and its CLI
    // look for them.
    std::string output;
    // The mounts are made inside the host, so the three fixed paths lead to different directories
    // for each storage host. Seen from the test, the same files lie under dir_, which is how the
    // socket and the logs are found below. The daemon must start after this, or it would use the
    // machine's own paths.
    if (!host_.run("mount --bind " + dir_ + "/lib /var/lib/glusterd && mount --bind " + dir_ +
                       "/log /var/log/glusterfs && mount --bind " + dir_ + "/run /run",
                   &output)) {
        throw NoCluster{"cannot give a GlusterFS host its own directories: " + output};
    }
    ts::ProcessOptions options;
    options.stdoutFile = dir_ + "/glusterd.out";
    options.stdinFromPipe = false;
    // A shell is the namespace's first process, under glusterd: it reaps the
    // bricks and heal daemons that glusterd starts as daemons (they become
    // its children), so that a killed brick does not stay a zombie, which
    // glusterd would take for a brick still running and never start again.
    // Its own /proc too: glusterd finds its bricks by the process ids in
    // their pid files, which are the namespace's.
    daemon_.emplace(into(host_, {kUnshare, "--pid", "--fork", "--kill-child", "--mount-proc", "--", kShell, "-c",
                                 std::string{kGlusterd} + " -N & wait"}),
                    options);
    const bool up = waitUntil(
        [this] {
            // The process started here is the wrapper that forks the namespace's first process, so
            // that process is the wrapper's only child. Its id is looked up until it appears and
            // then kept. The socket is the second condition, since the shell exists well before
            // glusterd can take commands.
            if (initPid_ < 0) {
                const std::vector<pid_t> children = ts::childrenOf(daemon_->pid());
                initPid_ = children.size() == 1 ? children[0] : -1;
            }
            return initPid_ > 0 && ts::fileExists(dir_ + "/run/glusterd.socket");
        },
        kStepWait);
    // When this throws, the destructor does not run, only those of the members. Ending the wrapper
    // is then enough, because --kill-child takes the namespace's first process with it.
    if (!up) {
        throw std::runtime_error("glusterd did not start on storage host " + std::to_string(index_ + 1) + ": " +
                                 ts::readFile(options.stdoutFile) + daemon_->err.text());
    }
}

StorageHost::~StorageHost()
{
    // The shell is its namespace's first process: the kernel ends glusterd,
    // the bricks and the heal daemon with it.
    try {
        // A destructor that lets an exception out ends the program, so a failed kill is swallowed
        // here.
        killAndWait(initPid_);
    } catch (const std::exception &) {
        // The holder's destructor still kills the wrapper by its PID.
    }
    daemon_.reset();
}

bool StorageHost::gluster(const std::string &arguments, std::string *output)
{
    // Script mode answers gluster's confirmation questions, which would otherwise wait for input.
    // The error stream is joined to the output so that callers can put the reason for a failure in
    // their messages.
    return host_.run(std::string{kGluster} + " --mode=script " + arguments + " 2>&1", output);
}

pid_t StorageHost::brickPid() const
{
    // Bricks detach from glusterd and become children of the namespace's first process, so they
    // are looked for there and not under glusterd. The name must match exactly, with the newline
    // that comm ends with; the heal daemon runs as glusterfs and is passed over.
    for (const pid_t child : ts::childrenOf(initPid_)) {
        if (commandOf(child) == "glusterfsd\n" && !processGone(child)) {
            return child;
        }
    }
    return -1;
}

void StorageHost::killBrick()
{
    const pid_t brick = brickPid();
    // A missing brick is an error, not a success: a test that meant to cause a fault would
    // otherwise go on without one.
    if (brick < 0) {
        throw std::runtime_error("storage host " + std::to_string(index_ + 1) + " has no brick running");
    }
    killAndWait(brick);
}

std::string StorageHost::log() const
{
    std::string text = "--- storage host " + std::to_string(index_ + 1) + "\n";
    const std::string daemonLog = ts::readFile(dir_ + "/log/glusterd.log");
    // Keeps the last 3000 bytes. The size is compared first because the subtraction is unsigned: a
    // log of 5000 bytes starts at 2000, but one of 500 would wrap to a huge offset and make substr
    // throw.
    text += daemonLog.substr(daemonLog.size() > 3000 ? daemonLog.size() - 3000 : 0) + "\n--- its brick\n";
    for (const std::string &name : ts::listDir(dir_ + "/log/bricks")) {
        const std::string brickLog = ts::readFile(dir_ + "/log/bricks/" + name);
        text += brickLog.substr(brickLog.size() > 3000 ? brickLog.size() - 3000 : 0);
    }
    return text;
}

StorageArrangement::StorageArrangement(std::vector<std::string> serverOptions, VolumeShape shape)
    : shape_{std::move(shape)}
{
    const auto began = ts::Clock::now();
    if (::geteuid() != 0) {
        throw NoCluster{"glusterd and FUSE mounts need root"};
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        throw NoCluster{"no FUSE here: /dev/fuse: " + std::string{std::strerror(errno)}};
    }
    for (const char *program : {kGlusterd, kGlusterfs, kGluster, kHaproxy}) {
        if (::access(program, X_OK) != 0) {
            throw NoCluster{std::string{program} +
                            " is not installed (scripts/run-tests.sh installs glusterfs-server, glusterfs-client, "
                            "fuse3 and haproxy)"};
        }
    }
    if (!ts::inPrivateNetwork()) {
        throw NoCluster{"the test process has no network namespace of its own"};
    }
    std::string output;
    switch_.emplace("storage-switch");
    if (!switch_->run("ip link add br0 type bridge && ip link set br0 up", &output)) {
        throw NoCluster{"cannot make a bridge: " + output};
    }
    for (int i = 0; i < kStorageHosts; ++i) {
        storage_.push_back(std::make_unique<StorageHost>(i, work_.path()));
        linkStorage("g" + std::to_string(i), storage_.back()->host(), "eth0", storageAddress(i));
    }
    balancer_.emplace("balancer");
    clients_.emplace("clients");
    auto link = [&](const std::string &balancerEnd, Host &peer) {
        if (!ts::runToEnd({ts::ipCommand(), "link", "add", balancerEnd, "netns", std::to_string(balancer_->pid()),
                           "type", "veth", "peer", "name", "eth0", "netns", std::to_string(peer.pid())},
                          &output, kStepWait)) {
            throw NoCluster{"cannot make veth pairs: " + output};
        }
    };
    link("c0", *clients_);
    std::string balancerSetUp = "ip link set lo up && ip addr add " + std::string{kBalancerAddress} +
                                "/24 dev c0 && ip link set c0 up && echo 1 > /proc/sys/net/ipv4/ip_forward";
    for (int i = 0; i < kStoringServers; ++i) {
        makeDirectory(mountPoint(i));
        servers_.push_back(std::make_unique<ServerHost>(i, mountPoint(i), work_.path(), true, serverOptions));
        Host &host = servers_.back()->host();
        const std::string end = "s" + std::to_string(i);
        link(end, host);
        balancerSetUp += " && ip addr add " + balancerAddressFor(i) + "/24 dev " + end + " && ip link set " + end +
                         " up";
        if (!host.run("ip link set lo up && ip addr add " + serverAddress(i) +
                          "/24 dev eth0 && ip link set eth0 up && ip route add default via " + balancerAddressFor(i),
                      &output)) {
            throw std::runtime_error("server host set-up failed: " + output);
        }
        // Its first link goes to the balancer.
        linkStorage("m" + std::to_string(i), host, "eth1", storingServerAddress(i));
    }
    if (!balancer_->run(balancerSetUp, &output) ||
        !clients_->run("ip link set lo up && ip addr add " + std::string{kClientsAddress} +
                           "/24 dev eth0 && ip link set eth0 up && ip route add default via " + kBalancerAddress,
                       &output)) {
        throw std::runtime_error("balancer or client host set-up failed: " + output);
    }
    makeVolume();
    mounts_.resize(kStoringServers);
    for (int i = 0; i < kStoringServers; ++i) {
        mount(i);
        servers_[static_cast<std::size_t>(i)]->start(std::nullopt);
    }
    statsSocket_ = work_.file("balancer.sock");
    haproxyLog_ = work_.file("balancer.log");
    const std::string config = work_.file("haproxy.cfg");
    ts::writeFile(config, testConfiguration(statsSocket_, kStoringServers));
    ts::ProcessOptions options;
    options.stdoutFile = haproxyLog_;
    options.stdinFromPipe = false;
    haproxy_.emplace(into(*balancer_, {kHaproxy, "-db", "-f", config}), options);
    for (int i = 0; i < kStoringServers; ++i) {
        if (!waitForStatus(i, "UP", kStepWait)) {
            throw std::runtime_error("the balancer did not find " + serverName(i) +
                                     " up: " + ts::readFile(haproxyLog_) + haproxy_->err.text());
        }
    }
    upTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(ts::Clock::now() - began);
}

StorageArrangement::~StorageArrangement()
{
    // The balancer goes first, so that no check or client is passed to servers being taken down.
    haproxy_.reset();
    // Each mount is taken away in its host before its client is killed by
    // its PID; the servers in it go next, then the storage hosts.
    for (std::size_t i = 0; i < mounts_.size() && i < servers_.size(); ++i) {
        (void)servers_[i]->host().run("umount -l " + mountPoint(static_cast<int>(i)));
        // The lazy unmount above works even while a server still has files open in the mount. The
        // client is ended while the bricks still run.
        mounts_[i].reset();
    }
    servers_.clear();
    storage_.clear();
    clients_.reset();
    balancer_.reset();
    switch_.reset();
}

std::string StorageArrangement::mountPoint(int index) const
{
    return work_.path() + "/mount" + std::to_string(index + 1);
}

void StorageArrangement::linkStorage(const std::string &switchEnd, Host &peer, const std::string &device,
                                     const std::string &address)
{
    std::string output;
    // The steps are chained so that the first failure stops the rest and output keeps its message.
    // The switch's end joins br0; the address goes on the peer's end.
    if (!ts::runToEnd({ts::ipCommand(), "link", "add", switchEnd, "netns", std::to_string(switch_->pid()), "type",
                       "veth", "peer", "name", device, "netns", std::to_string(peer.pid())},
                      &output, kStepWait) ||
        !switch_->run("ip link set " + switchEnd + " master br0 && ip link set " + switchEnd + " up", &output) ||
        !peer.run("ip link set lo up && ip addr add " + address + "/24 dev " + device + " && ip link set " + device +
                      " up",
                  &output)) {
        throw NoCluster{"cannot link a host to the storage bridge: " + output};
    }
}

void StorageArrangement::makeVolume()
{
    std::string output;
    StorageHost &first = *storage_[0];
    for (int i = 1; i < kStorageHosts; ++i) {
        // The other glusterd may still be on its way to its port.
        if (!waitUntil([&] { return first.gluster("peer probe " + storageAddress(i), &output); }, kStepWait)) {
            throw std::runtime_error("peer probe " + storageAddress(i) + ": " + output);
        }
    }
    // One brick of each set on every host: a set keeps its three copies on
    // three hosts.
    std::string bricks;
    for (int set = 0; set < shape_.replicaSets; ++set) {
        for (int i = 0; i < kStorageHosts; ++i) {
            const std::string brick = storage_[static_cast<std::size_t>(i)]->brickOfSet(set);
            makeDirectory(brick);
            bricks += " " + storageAddress(i) + ":" + brick;
        }
    }
    // "force": the bricks are directories on the root file system.
    const bool made = waitUntil(
        [&] {
            return first.gluster(std::string{"volume create "} + kVolume + " replica 3" + bricks + " force", &output);
        },
        kStepWait);
    if (!made ||
        !first.gluster(std::string{"volume set "} + kVolume + " network.ping-timeout " +
                           std::to_string(kPingTimeoutSeconds),
                       &output) ||
        !first.gluster(std::string{"volume set "} + kVolume + " " + kHashLikeTheFinalName, &output) ||
        !first.gluster(std::string{"volume start "} + kVolume, &output)) {
        throw std::runtime_error("the volume could not be made: " + output);
    }
}

void StorageArrangement::mount(int index)
{
    ServerHost &server = *servers_[static_cast<std::size_t>(index)];
    // -N keeps the client in the foreground, so the process kept in mounts_ is the FUSE client
    // that killMount must hit. Each storage host is named as a source for the volume's
    // description, so the mount does not hang on one of them.
    std::vector<std::string> argv{kGlusterfs, "-N"};
    for (int i = 0; i < kStorageHosts; ++i) {
        argv.push_back("--volfile-server=" + storageAddress(i));
    }
    argv.insert(argv.end(), {std::string{"--volfile-id="} + kVolume,
                             "--log-file=" + work_.path() + "/mount" + std::to_string(index + 1) + ".log",
                             mountPoint(index)});
    ts::ProcessOptions options;
    options.stdinFromPipe = false;
    mounts_[static_cast<std::size_t>(index)] = std::make_unique<ts::Process>(into(server.host(), argv), options);
    // The mount exists only in the server host's mount namespace, so its table is read through
    // that host's process and not through the test's own.
    const std::string mounts = "/proc/" + std::to_string(server.host().pid()) + "/mounts";
    // The spaces on both sides make the path match as a whole field: "/mount1" does not match
    // "/mount10".
    const std::string entry = " " + mountPoint(index) + " fuse.glusterfs ";
    std::string output;
    const bool mounted = waitUntil(
        [&] {
            // An entry in the table shows only that the mount was made; the write test asks the
            // volume itself, which may answer later.
            return ts::readFile(mounts).find(entry) != std::string::npos &&
                   server.host().run("test -w " + mountPoint(index), &output);
        },
        kStepWait);
    if (!mounted) {
        throw std::runtime_error("the volume was not mounted on " + server.hostName() + ": " +
                                 ts::readFile(work_.path() + "/mount" + std::to_string(index + 1) + ".log"));
    }
}

void StorageArrangement::killMount(int index)
{
    auto &mount = mounts_[static_cast<std::size_t>(index)];
    // The mount point stays in the host's table with no client behind it, so what the server does
    // there fails. The slot keeps its object, and the destructor still unmounts the path.
    killAndWait(mount->pid());
    (void)mount->waitExit(kStepWait);
}

void StorageArrangement::remount(int index)
{
    std::string output;
    ServerHost &server = *servers_[static_cast<std::size_t>(index)];
    // Lazily: the server's working directory holds the dead mount.
    if (!server.host().run("umount -l " + mountPoint(index), &output)) {
        throw std::runtime_error("cannot unmount the dead mount: " + output);
    }
    mount(index);
}

void StorageArrangement::cutServerLink(int index)
{
    std::string output;
    if (!balancer_->run("ip link set s" + std::to_string(index) + " down", &output)) {
        throw std::runtime_error("cannot cut a server's link: " + output);
    }
}

void StorageArrangement::mendServerLink(int index)
{
    std::string output;
    if (!balancer_->run("ip link set s" + std::to_string(index) + " up", &output)) {
        throw std::runtime_error("cannot mend a server's link: " + output);
    }
}

void StorageArrangement::cutLink(int index)
{
    std::string output;
    // Only the switch's end is taken down. The host keeps its address and its brick keeps running,
    // unlike after killBrick, so the others notice only silence.
    if (!switch_->run("ip link set g" + std::to_string(index) + " down", &output)) {
        throw std::runtime_error("cannot cut a link: " + output);
    }
}

void StorageArrangement::mendLink(int index)
{
    std::string output;
    // Setting a link up that is already up succeeds, so this can be called for each host without
    // knowing which were cut.
    if (!switch_->run("ip link set g" + std::to_string(index) + " up", &output)) {
        throw std::runtime_error("cannot mend a link: " + output);
    }
}

void StorageArrangement::restartBricks()
{
    std::string output;
    // Without "force", gluster refuses to start a volume that is already started; with it, bricks
    // that run are left alone.
    if (!storage_[0]->gluster(std::string{"volume start "} + kVolume + " force", &output)) {
        throw std::runtime_error("the bricks could not be started: " + output);
    }
    const bool running = waitUntil(
        [this] {
            return std::all_of(storage_.begin(), storage_.end(), [](const auto &s) { return s->brickPid() > 0; });
        },
        kStepWait);
    if (!running) {
        (void)storage_[0]->gluster(std::string{"volume status "} + kVolume, &output);
        throw std::runtime_error("a brick did not come back: " + output);
    }
    // Back means back for the mounts too: a write made before a mount has
    // found the brick again would miss it and wait for the next heal.
    const bool connected = waitUntil(
        [&] {
            if (!storage_[0]->gluster(std::string{"volume status "} + kVolume + " clients", &output)) {
                return false;
            }
            std::size_t bricks = 0;
            std::size_t complete = 0;
            std::istringstream lines(output);
            std::string line;
            std::string section;
            auto close = [&] {
                bool all = !section.empty();
                for (int i = 0; i < kStoringServers; ++i) {
                    all = all && section.find(storingServerAddress(i) + ":") != std::string::npos;
                }
                complete += all ? 1 : 0;
            };
            while (std::getline(lines, line)) {
                if (line.rfind("Brick : ", 0) == 0) {
                    // A heading closes the section before it, so the first has nothing to close
                    // and the last is closed after the loop. Lines before the first heading are
                    // dropped when section is set anew.
                    if (bricks++ > 0) {
                        close();
                    }
                    section = line + "\n";
                } else {
                    section += line + "\n";
                }
            }
            if (bricks > 0) {
                close();
            }
            // The count is checked as well, since an output without bricks would give 0 equal to
            // 0. If one of three sections lacks a server, 3 and 2 differ and the command is asked
            // again.
            return bricks == kStorageHosts && complete == bricks;
        },
        60s);
    if (!connected) {
        throw std::runtime_error("the mounts did not find every brick again: " + output);
    }
}

bool StorageArrangement::heal(std::chrono::milliseconds wait, std::string &listing)
{
    const auto deadline = ts::Clock::now() + wait;
    // An index heal now and then; should the heal daemon have missed an
    // entry (seen after a brick came back), a full crawl after a while, and
    // a look through each mount, whose lookups heal what they meet too.
    const auto fullCrawl = ts::Clock::now() + wait / 4;
    bool crawled = false;
    for (;;) {
        std::string ignored;
        // True in a single pass at most, because crawled is set right after; later passes go back
        // to the index heal.
        const bool full = !crawled && ts::Clock::now() >= fullCrawl;
        crawled = crawled || full;
        (void)storage_[0]->gluster(std::string{"volume heal "} + kVolume + (full ? " full" : ""), &ignored);
        for (int i = 0; i < kStoringServers; ++i) {
            (void)servers_[static_cast<std::size_t>(i)]->host().run("ls -la " + mountPoint(i) + " >/dev/null",
                                                                    &ignored);
        }
        if (storage_[0]->gluster(std::string{"volume heal "} + kVolume + " info", &listing)) {
            std::size_t empty = 0;
            std::size_t bricks = 0;
            std::istringstream lines(listing);
            std::string line;
            while (std::getline(lines, line)) {
                if (line.rfind("Number of entries:", 0) == 0) {
                    ++bricks;
                    // The whole line must match, so a brick whose count is "-" because it could
                    // not be reached counts as a brick but not as an empty one, and healing is not
                    // reported too early.
                    empty += line == "Number of entries: 0" ? 1 : 0;
                }
            }
            if (bricks == kStorageHosts && empty == bricks) {
                return true;
            }
        }
        // Tested after a full pass, so even a zero wait asks once and leaves a listing for the
        // caller to show.
        if (ts::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(500ms);
    }
}

bool StorageArrangement::waitForStatus(int index, const std::string &status, std::chrono::milliseconds wait)
{
    return waitUntil(
        [&] {
            const auto all = stats();
            const auto found = all.find(serverName(index));
            // The comparison is exact: "DOWN" does not match "DOWN (agent)". A server missing from
            // the statistics, as before the balancer answers, counts as not there yet.
            return found != all.end() && found->second.status == status;
        },
        wait);
}

std::string StorageArrangement::logs() const
{
    std::string text;
    for (const auto &server : servers_) {
        text += "--- " + server->hostName() + "\n" + server->log();
    }
    for (const auto &host : storage_) {
        text += host->log();
    }
    for (int i = 0; i < kStoringServers; ++i) {
        const std::string mountLog = ts::readFile(work_.path() + "/mount" + std::to_string(i + 1) + ".log");
        text += "--- mount " + std::to_string(i + 1) + "\n" +
                mountLog.substr(mountLog.size() > 3000 ? mountLog.size() - 3000 : 0);
    }
    return text + "--- balancer\n" + ts::readFile(haproxyLog_);
}

} // namespace scaleout
