// Shared pieces of the integration tests: a private network namespace per
// test process, child processes with captured console streams, raw loopback
// connections and temporary directories. Every wait here has a deadline so a
// hang fails the test instead of stalling the suite.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "ProcessTree.hpp"
#include "ScratchDir.hpp"
#include "Spawn.hpp"

namespace testing_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto kDefaultWait = 10s;

// Moves the calling (still single-threaded) process into a network namespace
// of its own with loopback up, so the fixed port is free for each test and
// tests run in parallel. Where namespaces are unavailable it takes a machine
// wide lock instead, so such tests run one after another on plain loopback.
// Returns true when a private namespace was entered.
bool enterPrivateNetwork();
// True when the process runs in its own network namespace.
bool inPrivateNetwork();
// Also gives the process a mount namespace of its own (for tmpfs tests).
// Returns false where that is not possible.
bool enterPrivateMounts();

// Servers that meet file permissions as an ordinary user's do, also on the
// files the test made itself.
struct UnprivilegedServers {
    std::optional<unsigned> user; // run them as this user; none: as the caller
    std::string unavailable;      // why they cannot be had; empty when they can
};
// Root runs them as another user (secondUser()); an ordinary user runs them
// as itself, inside a user namespace after mapping itself back to its own
// ids (from then on the test process keeps that mapping).
UnprivilegedServers unprivilegedServers();
// A user id other than the caller's that servers may run as: needs root
// over a user namespace in which that id is mapped (the machine's own, or
// one with a range of ids).
std::optional<unsigned> secondUser();

std::string serverBinary();
std::string clientBinary();

using TempDir = scratch::Directory;

std::string readFile(const std::string &path);
void writeFile(const std::string &path, std::string_view contents);
bool fileExists(const std::string &path);
// Names in a directory, "." and ".." left out, sorted.
std::vector<std::string> listDir(const std::string &path);
std::string randomBytes(std::size_t count, std::uint32_t seed);

// The server's log as it reads without the token that begins each line of
// a connection ("[4242] ", after the time stamp if there is one): for tests
// about the texts and their order, not about whose a line is.
std::string withoutTokens(std::string_view log);
// The same without the lines that say where a connection came from with its
// port and how it ended ("server: connection from ... port ...", "server:
// end of connection from ..."): the log's texts about what clients did, as
// most tests look at them. The tests of the log itself read the log whole.
std::string clientEvents(std::string_view log);

class Connection;
// The two lines the listener logs as it accepts `connection` (seen from
// the client's end): "server: got connection from ADDRESS\n" and the one
// with the client's port beside it, tokens left out.
std::string connectedLines(const Connection &connection);

// Reads whatever a descriptor delivers into a string, waiting with poll.
class OutputCollector {
public:
    explicit OutputCollector(int fd = -1) : fd_(fd) {}
    // Takes what is available within `wait`; false once the stream ended.
    bool pump(std::chrono::milliseconds wait);
    // Waits until `text` occurs in what was collected, the stream ends, or the
    // deadline passes.
    bool waitFor(std::string_view text, std::chrono::milliseconds wait = kDefaultWait);
    // The same in what was collected byte for byte (raw).
    bool waitForRaw(std::string_view text, std::chrono::milliseconds wait = kDefaultWait);
    bool waitForEnd(std::chrono::milliseconds wait = kDefaultWait);
    // What was collected, as clientEvents shows it: the texts and their
    // order, as most tests look at them. waitFor looks there.
    [[nodiscard]] const std::string &text() const { return lines_; }
    // What was collected, byte for byte.
    [[nodiscard]] const std::string &raw() const { return data_; }
    [[nodiscard]] bool ended() const { return ended_; }
    void closeFd();
    int fd_;

private:
    std::string data_;
    std::string lines_;
    // What of data_ is in lines_ as whole lines, and lines_'s size then.
    std::size_t taken_ = 0;
    std::size_t linesTaken_ = 0;
    bool ended_ = false;
};

struct ProcessOptions {
    std::string workingDirectory;    // empty: the test's own
    std::string stdoutFile;          // empty: a pipe collected in `out`
    bool stdinFromPipe = true;       // false: /dev/null
    // Descriptors closed as a careless service manager or shell may leave
    // them, a file-size limit, another user.
    spawn::Setup setup;
};

// A child process started by the test; killed by its PID if still running
// when the holder goes.
class Process {
public:
    Process(const std::vector<std::string> &argv, const ProcessOptions &options = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    void writeStdin(std::string_view bytes);
    void closeStdin();
    // Exit status, or -(signal number) when killed by a signal; nullopt when
    // the process has not ended within `wait`.
    std::optional<int> waitExit(std::chrono::milliseconds wait = kDefaultWait);
    void kill(int signal);
    [[nodiscard]] bool running();

    OutputCollector out;
    OutputCollector err;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;
};

// Runs a command to its end with no standard input; true when it exited with
// status 0 within `wait`. What it wrote, both streams, goes to `output` if
// one is given.
bool runToEnd(const std::vector<std::string> &argv, std::string *output = nullptr,
              std::chrono::milliseconds wait = 20s);

// The first of the candidates that can be run; empty when none can.
std::string findProgram(const std::vector<std::string> &candidates);
// iproute2's ip; empty when it is not installed.
std::string ipCommand();

// The real server, started in a working directory (with operator options,
// if any) and waited for until it listens.
class ServerProcess {
public:
    explicit ServerProcess(const std::string &workingDirectory, const std::string &stdoutFile = "",
                           const std::vector<std::string> &arguments = {});
    Process &process() { return *process_; }
    OutputCollector &out() { return process_->out; }
    OutputCollector &err() { return process_->err; }

private:
    std::optional<Process> process_;
};

// A raw TCP connection to 127.0.0.1 on the service port, or an accepted one.
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection();
    Connection(Connection &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects, retrying refused attempts until the deadline.
    static Connection open(std::chrono::milliseconds wait = kDefaultWait);
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

    // Sends all bytes in one write call where the kernel takes them.
    void send(std::string_view bytes);
    // One read: what arrives within `wait` (empty string on end of stream or
    // when nothing came; `closed` tells which).
    std::string receiveSome(std::chrono::milliseconds wait = kDefaultWait);
    // Exactly `count` bytes, or fewer when the stream ends or the deadline passes.
    std::string receiveExactly(std::size_t count, std::chrono::milliseconds wait = kDefaultWait);
    // Everything until the peer closes, or until the deadline.
    std::string receiveUntilClosed(std::chrono::milliseconds wait = kDefaultWait);
    // True when the peer closed (end of stream or reset) within `wait`.
    bool waitClosed(std::chrono::milliseconds wait = kDefaultWait);
    void shutdownWrite();
    void close();
    // Close with a reset instead of an orderly end of stream.
    void abort();
    [[nodiscard]] bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
};

// Waits until the peer of `connection` (both ends in this network
// namespace) has taken every byte sent so far off its socket: it
// acknowledged them all, and its side has none queued unread. False at the
// deadline.
bool waitUntilPeerHasRead(const Connection &connection, std::chrono::milliseconds wait = kDefaultWait);

// A listening socket on the service port, for fake servers in client tests.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    Connection accept(std::chrono::milliseconds wait = kDefaultWait);

private:
    int fd_ = -1;
};

// Integer field of the wire: 4 bytes, least significant first.
std::string int32Field(std::int32_t value);
// A 200-byte receipt, as the server formats it.
std::string numberReceipt(std::int32_t value);
std::string nameReceipt(std::string_view name);

using process_tree::childrenOf;
using process_tree::zombieChildren;

// Sets an environment variable for the processes started while it lives.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

// Preloads a library of the test's own into the processes started while it
// lives. The library is built without the sanitizers and loaded ahead of
// their runtime, which must then not insist on coming first.
class ScopedPreload {
public:
    explicit ScopedPreload(const std::string &library);

private:
    ScopedEnv preload_;
    ScopedEnv sanitizerOptions_;
};

} // namespace testing_support
