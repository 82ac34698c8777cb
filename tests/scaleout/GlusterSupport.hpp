// Servers on hosts of their own over one replicated file system: three
// GlusterFS hosts (each its glusterd in its own network, mount and process-id
// namespaces, with its own state, log, run directory and brick) serve a
// replica-3 volume; two server hosts mount it with the FUSE client, each in
// its own mount namespace, and run the real server in that mount; HAProxy on
// a host of its own stands in front, as deploy/haproxy.cfg ships it; the
// clients run on another host. Storage hosts share one bridge, so that one
// host's link can be cut while the rest still talk.
//
// Everything is made by the test and goes with it: namespaces without names,
// every process stopped by its PID, every mount unmounted in its host.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScaleOutSupport.hpp"

namespace scaleout {

inline constexpr int kStorageHosts = 3;
inline constexpr int kStoringServers = 2;
inline constexpr const char *kVolume = "images";
// Low, so that a cut link stalls the volume for seconds, not the
// default's 42 s; deploy/scale-out.md names the same setting.
inline constexpr int kPingTimeoutSeconds = 3;

std::string storageAddress(int index);       // a GlusterFS host's
std::string storingServerAddress(int index); // a server host's on the storage link

// Thrown where the machine lacks what the arrangement needs: the test skips.
struct NoCluster {
    std::string why;
};

// One GlusterFS host: glusterd in the foreground in a process-id namespace
// of its own, so that it ends with every brick and heal daemon it started
// when the namespace's first process is killed.
class StorageHost {
public:
    StorageHost(int index, const std::string &workDir);
    ~StorageHost();
    StorageHost(const StorageHost &) = delete;
    StorageHost &operator=(const StorageHost &) = delete;

    Host &host() { return host_; }
    [[nodiscard]] const std::string &brick() const { return brick_; }
    // The brick of replica set `set` on this host (0: brick()).
    [[nodiscard]] std::string brickOfSet(int set) const
    {
        return set == 0 ? brick_ : brick_ + std::to_string(set + 1);
    }
    // The brick's path inside its directory: the volume's root.
    [[nodiscard]] std::string brickPath(const std::string &name) const { return brick_ + "/" + name; }
    // The gluster command on this host, its words passed as they are.
    bool gluster(const std::string &arguments, std::string *output = nullptr);
    // The brick's process; -1 when it is not running.
    [[nodiscard]] pid_t brickPid() const;
    // Kills the brick's process by its PID and waits until it is gone.
    void killBrick();
    [[nodiscard]] std::string log() const;

private:
    int index_;
    std::string dir_;
    std::string brick_;
    Host host_;
    std::optional<ts::Process> daemon_;
    pid_t initPid_ = -1; // the first process of its process-id namespace
};

struct UploadOutcome {
    bool ack = false;  // the client showed the success line
    bool rst = false;  // the client was told "RST"
    bool lost = false; // the client reported the connection lost
};
UploadOutcome outcomeOf(const Upload &upload);

struct VolumeShape {
    // Replica-3 sets the volume distributes files over, each with a brick
    // on every storage host.
    int replicaSets = 1;
};

// The recipe's setting that makes an upload's temporary hash like the final
// name it ends with, so that its rename leaves no link file (the volume
// file's parser takes neither braces nor backslashes in it).
inline constexpr const char *kHashLikeTheFinalName =
    "cluster.extra-hash-regex '^[.]incoming-.+-[0-9]+-[0-9]+-[0-9a-f]+[.](.+)$'";

class StorageArrangement {
public:
    // `serverOptions` go on both servers' command lines.
    explicit StorageArrangement(std::vector<std::string> serverOptions = {}, VolumeShape shape = {});
    ~StorageArrangement();
    StorageArrangement(const StorageArrangement &) = delete;
    StorageArrangement &operator=(const StorageArrangement &) = delete;

    StorageHost &storage(int index) { return *storage_[static_cast<std::size_t>(index)]; }
    ServerHost &server(int index) { return *servers_[static_cast<std::size_t>(index)]; }
    Host &clients() { return *clients_; }
    [[nodiscard]] const std::string &clientDir() const { return clientFiles_.path(); }
    // Where server `index` stores: its host's mount of the volume.
    [[nodiscard]] std::string mountPoint(int index) const;
    [[nodiscard]] std::chrono::milliseconds upTime() const { return upTime_; }

    // The FUSE client of server `index` (a process of the test's own).
    void killMount(int index);
    // After killMount: the dead mount unmounted, the volume mounted again
    // at the same path on that host.
    void remount(int index);
    // Cuts (or mends) server host `index`'s link to the balancer, and so to
    // every client; its link to the storage stays.
    void cutServerLink(int index);
    void mendServerLink(int index);
    // Cuts (or mends) storage host `index`'s link to everyone else.
    void cutLink(int index);
    void mendLink(int index);
    // Starts every brick not running ("gluster volume start ... force").
    void restartBricks();
    // "gluster volume heal", then waits until "heal info" lists nothing;
    // false, with the last listing, on the deadline.
    bool heal(std::chrono::milliseconds wait, std::string &listing);

    std::map<std::string, ServerStat> stats() { return balancerStats(statsSocket_); }
    std::string askBalancer(const std::string &command) { return askStatsSocket(statsSocket_, command); }
    [[nodiscard]] int replicaSets() const { return shape_.replicaSets; }
    bool waitForStatus(int index, const std::string &status, std::chrono::milliseconds wait);
    [[nodiscard]] std::string logs() const;

private:
    void linkStorage(const std::string &switchEnd, Host &peer, const std::string &device,
                     const std::string &address);
    void makeVolume();
    void mount(int index);

    VolumeShape shape_;
    ts::TempDir work_;
    ts::TempDir clientFiles_;
    std::chrono::milliseconds upTime_{0};
    std::optional<Host> switch_;
    std::optional<Host> balancer_;
    std::optional<Host> clients_;
    std::vector<std::unique_ptr<StorageHost>> storage_;
    std::vector<std::unique_ptr<ServerHost>> servers_;
    std::vector<std::unique_ptr<ts::Process>> mounts_;
    std::optional<ts::Process> haproxy_;
    std::string statsSocket_;
    std::string haproxyLog_;
};

} // namespace scaleout
