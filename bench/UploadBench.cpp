// upload_bench: measures uploads to the real server against plain loopback
// transfers made inside this process, side by side in the same run, and
// prints one table of medians with their ratios to the baseline.
//
// Absolute times on a shared machine drift, so every figure is taken in
// interleaved repetitions (ours, then the baseline) and only the median and
// the ratio are reported. Every stored file is compared with its source; a
// wrong or missing file ends the run with status 1. In full mode a missed
// target ends it with status 2; with --smoke the verdicts are only printed.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "PrivateNetwork.hpp"
#include "ProcessTree.hpp"
#include "Protocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Size of every generated source. It has to fit the signed 32-bit size field that rawUpload sends,
// and memory() derives its limit for a full upload from it.
constexpr std::size_t kFileSize = 5848900;
// Upper bound both for one write in sendChunked and for one read in PlainServer::receive, so the
// two ends of a baseline transfer work in the same unit.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint16_t kServerPort = proto::kPort;
// The plain servers of the baseline live next to the real one.
constexpr std::uint16_t kPlainPort = 26390;
// Served by the same code as kPlainPort and differs only in its listen backlog, which lets
// simultaneousUploads separate the cost of a short accept queue from the rest.
constexpr std::uint16_t kPlainBacklogOnePort = 26391;
constexpr std::uint16_t kPlainGreetPort = 26392;
// Searched for literally in the client's output by ClientProcess::waitFor, so the spelling has to
// stay exactly as the client prints it.
constexpr std::string_view kSuccessLine = "Image transmittion ended up successfully!";

// A wrong or missing stored file, or an upload that never completed.
struct DataError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes the reason from errno, so it has to be called before anything else can overwrite it. A
// caller that kept the error in a variable puts it back first, as connectWithRetry does.
[[noreturn]] void failSystem(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The steady clock keeps a figure unaffected when the system time is adjusted during a run.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rounds down to whole milliseconds and never goes below 0. A negative timeout would make poll
// wait without end, whereas 0 makes it look once and return: 0.9 ms left gives 0.
int millisLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Returns true as soon as poll reports anything, which includes a hang-up or an error, so the
// caller's next recv or getsockopt has to find out what happened. False means the deadline passed
// or poll itself failed. The remaining time is worked out anew after each interruption, so signals
// can't stretch the wait, and a deadline already passed still gets one look at the descriptor.
bool pollFor(int fd, short events, Clock::time_point deadline)
{
    struct pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, millisLeft(deadline));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r > 0;
    }
}

// ---------------------------------------------------------------- sockets

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    // The source is left with -1, so exactly one object closes the descriptor.
    Socket(Socket &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket &operator=(Socket &&other) noexcept
    {
        // Without this test, moving a socket onto itself would close the descriptor it is meant to
        // keep.
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Socket() { close(); }
    [[nodiscard]] int get() const { return fd_; }
    void close()
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
            // Makes a second close harmless. The kernel reuses descriptor numbers, so closing the
            // old number again could hit an unrelated connection of another thread.
            fd_ = -1;
        }
    }

private:
    // Any negative value means no descriptor, which allows the result of a failed socket or
    // accept4 call to be wrapped first and checked afterwards.
    int fd_ = -1;
};

// Reads the current flags first so that only O_NONBLOCK changes and the others survive.
void setBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

struct sockaddr_in loopback(std::uint16_t port)
{
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A full accept queue drops the SYN, so a connect may only complete after the
// kernel's SYN retransmissions (1 s, 3 s, ...). Each attempt waits through the
// first two of those; a refused or timed-out attempt is retried until the
// deadline. The number of attempts is reported through `attempts`.
Socket connectWithRetry(std::uint16_t port, Clock::time_point deadline, int *attempts = nullptr)
{
    const struct sockaddr_in addr = loopback(port);
    for (int attempt = 1;; ++attempt) {
        if (attempts != nullptr) {
            *attempts = attempt;
        }
        // Every attempt gets a fresh socket, because the state of a socket after a failed connect
        // can't be relied on. The previous one is closed when its loop pass ends.
        Socket sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (sock.get() < 0) {
            failSystem("socket");
        }
        // A blocking connect would hold the thread for as long as the kernel keeps retrying.
        // Non-blocking, it returns EINPROGRESS and pollFor sets the bound.
        setBlocking(sock.get(), false);
        int error = 0;
        if (::connect(sock.get(), reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) == 0) {
            error = 0;
        } else if (errno == EINPROGRESS) {
            // The bound is per attempt but never exceeds the caller's deadline: with 2 s left the
            // attempt gets 2 s, with 100 s left it gets 5 s.
            const auto attemptDeadline = std::min(deadline, Clock::now() + 5s);
            // Becoming writable only says that the connect has finished, not that it succeeded.
            // SO_ERROR holds the outcome, with 0 for an established connection.
            if (pollFor(sock.get(), POLLOUT, attemptDeadline)) {
                socklen_t length = sizeof error;
                (void)::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            } else {
                error = ETIMEDOUT;
            }
        } else {
            error = errno;
        }
        if (error == 0) {
            // sendAll relies on a blocking socket: it treats EAGAIN as a failure and not as a
            // reason to wait.
            setBlocking(sock.get(), true);
            // A server that stops reading must not block a sender forever.
            struct timeval tv{30, 0};
            (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            return sock;
        }
        // Checked only after a failure, so at least one attempt is made even when the deadline has
        // already passed.
        if (Clock::now() >= deadline) {
            errno = error;
            failSystem("connect to port " + std::to_string(port) + " after " +
                       std::to_string(attempt) + " attempts");
        }
        // The pause grows by 5 ms per attempt, 5, 10, 15 and so on, and stays at 50 ms from the
        // tenth attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5 * attempt, 50)));
    }
}

// Repeats until the kernel has taken every byte, since one send may accept only part of them.
// Returning means the data is in the socket buffer, not that the peer has read it; waitDrained
// exists for that.
void sendAll(int fd, const void *data, std::size_t length)
{
    const auto *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < length) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error, which can be
        // retried, instead of a signal.
        const ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Also reached when the send timeout set by connectWithRetry expires, which shows up
            // as EAGAIN.
            failSystem("send");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Sends just the characters of the view, without a terminating null. Where the protocol needs the
// null, as after the file name, the caller uses the other overload with one byte more.
void sendAll(int fd, std::string_view text) { sendAll(fd, text.data(), text.size()); }

// Sends like the real client does: the data in writes of at most 64 KiB.
void sendChunked(int fd, const char *data, std::size_t length)
{
    // A file of 5848900 bytes goes out as 89 writes of 65536 bytes and a last one of 16196.
    for (std::size_t done = 0; done < length; done += kChunk) {
        sendAll(fd, data + done, std::min(kChunk, length - done));
    }
}

// Reads exactly `length` bytes; end of stream or the deadline is a DataError
// because the peer failed to deliver what the protocol promises.
void receiveExactly(int fd, void *data, std::size_t length, Clock::time_point deadline,
                    const char *what)
{
    auto *bytes = static_cast<char *>(data);
    std::size_t done = 0;
    while (done < length) {
        // The deadline covers the whole message and not each read, so a peer that trickles single
        // bytes can't keep the call alive.
        if (!pollFor(fd, POLLIN, deadline)) {
            throw DataError(std::string("timed out waiting for ") + what);
        }
        // Asks for no more than is missing, so bytes of the next message stay in the socket for
        // the next call.
        const ssize_t n = ::recv(fd, bytes + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw DataError(std::string("reading ") + what + ": " + std::strerror(errno));
        }
        if (n == 0) {
            throw DataError(std::string("connection closed while waiting for ") + what);
        }
        done += static_cast<std::size_t>(n);
    }
}

Socket listenOn(std::uint16_t port, int backlog)
{
    Socket sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (sock.get() < 0) {
        failSystem("socket");
    }
    // SO_REUSEADDR lets the bind succeed while earlier connections on the port are still in
    // TIME_WAIT.
    const int one = 1;
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const struct sockaddr_in addr = loopback(port);
    if (::bind(sock.get(), reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) < 0) {
        failSystem("bind port " + std::to_string(port));
    }
    if (::listen(sock.get(), backlog) < 0) {
        failSystem("listen");
    }
    return sock;
}

// ------------------------------------------------------- private network

// Must run while the process is still single-threaded. The fixed port is then
// free whatever else runs on the machine, and the TCP counters read below
// count only this benchmark's connections.
void enterPrivateNetwork()
{
    if (!private_network::enter()) {
        throw std::runtime_error("cannot enter a private network namespace with loopback up");
    }
}

// TcpExt counters of this namespace, e.g. ListenOverflows.
std::map<std::string, long long> tcpExtCounters()
{
    // The file holds pairs of lines, first the names and then the values, each starting with the
    // same label. The figures are running totals, so burst reads them before and after and
    // subtracts.
    std::ifstream in("/proc/net/netstat");
    std::map<std::string, long long> counters;
    std::string names;
    std::string values;
    // Takes two lines at a time, so pairs that belong to another group are skipped whole and names
    // never get matched with the wrong values.
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        // Drops the label from both lines; after that the nth name belongs to the nth value.
        n >> name;
        v >> value;
        while (n >> name && v >> value) {
            counters[name] = std::stoll(value);
        }
    }
    return counters;
}

// --------------------------------------------------------------- files

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so the string has to be writable and is
        // stored only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "upload-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            failSystem("mkdtemp");
        }
        path_ = pattern;
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir()
    {
        // The overload with an error code doesn't throw, which matters in a destructor that may
        // run while another exception is passing through.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The same seed and count give the same bytes, and run() gives each file its own seed. A file
// stored under the wrong name therefore fails its comparison.
std::vector<char> randomBytes(std::size_t count, std::uint64_t seed)
{
    std::vector<char> bytes(count);
    std::uint64_t state = seed;
    // Each pass fills eight bytes. The last one may be shorter: 5848900 leaves a remainder of 4,
    // so only four bytes of the final value are copied.
    for (std::size_t i = 0; i < count; i += 8) {
        // splitmix64: fast, and distinct seeds give unrelated files.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        std::memcpy(bytes.data() + i, &z, std::min<std::size_t>(8, count - i));
    }
    return bytes;
}

void writeWholeFile(const std::string &path, const std::vector<char> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Compares a stored file with its source and removes it, so the disk holds
// at most one round of uploads.
void verifyStored(const std::string &path, const std::vector<char> &source)
{
    // Since a file is removed once it has matched, a repetition that stores nothing is caught here
    // as missing and can't pass on the copy of an earlier one.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw DataError("stored file missing: " + path);
    }
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    std::vector<char> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Has to come before the memcmp, which reads source.size() bytes from both buffers.
    if (stored.size() != source.size()) {
        throw DataError("stored file " + path + " has " + std::to_string(stored.size()) +
                        " bytes, expected " + std::to_string(source.size()));
    }
    if (std::memcmp(stored.data(), source.data(), source.size()) != 0) {
        throw DataError("stored file " + path + " differs from its source");
    }
    (void)::unlink(path.c_str());
}

// ----------------------------------------------------------- processes

// Everything the child needs is prepared before fork: the benchmark has
// threads by then, so the child only calls async-signal-safe functions.
pid_t spawn(const std::vector<std::string> &argv, const std::string &cwd, int in, int out, int err)
{
    // Holds pointers into the strings of `argv`, which stay valid until exec replaces the child's
    // memory. Building it allocates, so it has to happen before the fork.
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        failSystem("fork");
    }
    if (pid == 0) {
        // The copies made by dup2 lose the close-on-exec flag, so the child keeps these three
        // while descriptors opened with that flag disappear at exec. The chdir comes before execv,
        // which doesn't search PATH, so a relative program path is resolved against `cwd`. On
        // failure _exit skips the destructors and output buffers copied from the parent.
        if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0 || ::chdir(cwd.c_str()) < 0) {
            ::_exit(127);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Returns true once the child is gone and reaped. With a deadline of now it is a single check
// without waiting, which is how stopProcess and the ServerProcess constructor use it.
bool waitExit(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means that an earlier call already collected the child. Counting it as ended
        // makes repeated calls harmless.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Escalates from a check to SIGTERM to SIGKILL, with up to 3 s after each signal. The check comes
// first because the number of a reaped process may already belong to another one and must not be
// signalled.
void stopProcess(pid_t pid)
{
    if (!waitExit(pid, Clock::now())) {
        (void)::kill(pid, SIGTERM);
        if (!waitExit(pid, Clock::now() + 3s)) {
            (void)::kill(pid, SIGKILL);
            (void)waitExit(pid, Clock::now() + 3s);
        }
    }
}

// The serving processes of a listener that are still running.
std::vector<pid_t> childrenOf(pid_t parent)
{
    // Children that have ended but were not yet reaped by the listener are filtered out. Otherwise
    // ~ServerProcess would wait for processes that have nothing left to do.
    std::vector<pid_t> living = process_tree::childrenOf(parent);
    const std::vector<pid_t> zombies = process_tree::zombieChildren(parent);
    std::erase_if(living, [&](pid_t pid) {
        return std::find(zombies.begin(), zombies.end(), pid) != zombies.end();
    });
    return living;
}

// Looks for the port in the kernel's table instead of connecting, so the check makes no connection
// of its own that the server would have to serve. The table covers IPv4 sockets only.
bool listening(std::uint16_t port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // Room for the colon, four hex digits and the null. Port 26390 becomes ":6716", matching the
    // end of an address such as "0100007F:6716".
    char wanted[8];
    (void)std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        // State 0A is LISTEN, so established connections on the same port don't count. The size
        // test keeps substr within bounds on a line with missing fields.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) {
            return true;
        }
    }
    return false;
}

// Bytes the application behind `localPort` has not yet read from its socket
// whose peer is `remotePort` (the rx_queue column), or -1 if not found.
long receiveQueue(std::uint16_t localPort, std::uint16_t remotePort)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char local[8];
    char remote[8];
    (void)std::snprintf(local, sizeof local, ":%04X", localPort);
    (void)std::snprintf(remote, sizeof remote, ":%04X", remotePort);
    // Both ends of a loopback connection are rows of this table. Requiring the server's port as
    // the local one and the sender's as the remote one selects the server's end.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string l;
        std::string r;
        std::string state;
        std::string queues;
        fields >> slot >> l >> r >> state >> queues;
        if (l.size() > 5 && l.substr(l.size() - 5) == local && r.size() > 5 &&
            r.substr(r.size() - 5) == remote) {
            // The column reads tx_queue:rx_queue in hex, so "00000000:00004000" gives 16384 unread
            // bytes.
            const std::size_t colon = queues.find(':');
            return colon == std::string::npos ? -1 : std::stol(queues.substr(colon + 1), nullptr, 16);
        }
    }
    return -1;
}

// Owns the server under test. The constructor returns only when the port is listening, so the
// measurements can connect at once, and the destructor lets the serving processes finish before it
// stops the listener. Files named by clients end up relative to `workDir`, the server's working
// directory.
class ServerProcess {
public:
    ServerProcess(const std::string &binary, const std::string &workDir, const std::string &logDir)
    {
        const std::string outPath = logDir + "/server.out";
        const std::string errPath = logDir + "/server.err";
        const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (devNull < 0 || out < 0 || err < 0) {
            failSystem("open server log files");
        }
        // The child holds its own copies of the three descriptors after this, so the parent can
        // close its own right away.
        pid_ = spawn({binary}, workDir, devNull, out, err);
        (void)::close(devNull);
        (void)::close(out);
        (void)::close(err);
        const auto deadline = Clock::now() + 10s;
        while (!listening(kServerPort)) {
            // Looking for an early exit reports a server that fails at start at once, without
            // sitting out the 10 s.
            if (waitExit(pid_, Clock::now()) || Clock::now() >= deadline) {
                throw std::runtime_error("server " + binary + " did not start listening; see " + errPath);
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess()
    {
        // Serving processes end when their connections close; give them the
        // chance so none is left behind when the listener goes.
        const auto deadline = Clock::now() + 5s;
        // Bounded by 5 s, so a serving process that never ends can't hang the benchmark.
        while (!childrenOf(pid_).empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        stopProcess(pid_);
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The real client, driven through pipes one line at a time, as a user would.
class ClientProcess {
public:
    ClientProcess(const std::string &binary, const std::string &cwd)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) {
            failSystem("pipe");
        }
        // The client's standard output and error share one pipe, so waitFor sees both in the order
        // written. The parent then closes its copy of the write end; while that stayed open, the
        // end of the client would never show as end of stream.
        pid_ = spawn({binary, "localhost"}, cwd, in[0], out[1], out[1]);
        (void)::close(in[0]);
        (void)::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ClientProcess(const ClientProcess &) = delete;
    ClientProcess &operator=(const ClientProcess &) = delete;
    ~ClientProcess()
    {
        // stopProcess sends SIGTERM without any grace, so a caller that wants the client to end by
        // itself closes its input and calls waitExited first, as clientUpload does.
        closeStdin();
        stopProcess(pid_);
        (void)::close(stdout_);
    }
    void write(std::string_view text) { sendAllPipe(text); }
    void closeStdin()
    {
        if (stdin_ >= 0) {
            (void)::close(stdin_);
            // clientUpload closes the input itself and the destructor does so again; the -1 makes
            // the second call do nothing.
            stdin_ = -1;
        }
    }
    // Waits for `text` in what the client printed after the last match.
    void waitFor(std::string_view text, Clock::time_point deadline)
    {
        // Searches what has arrived before it reads more, because one read may bring several
        // prompts. If nothing matches, it blocks in pollFor for further output or the deadline.
        for (;;) {
            // The search restarts at scanned_ and not at the newest bytes, so a text split over
            // two reads is still found.
            const std::size_t at = output_.find(text, scanned_);
            if (at != std::string::npos) {
                // Moves past the match, so the next call can't be satisfied by the same prompt
                // again.
                scanned_ = at + text.size();
                return;
            }
            if (!pollFor(stdout_, POLLIN, deadline)) {
                throw DataError("client did not print \"" + std::string(text) + "\"; it printed:\n" +
                                output_.substr(scanned_));
            }
            char buf[4096];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) {
                throw DataError("client ended before printing \"" + std::string(text) +
                                "\"; it printed:\n" + output_.substr(scanned_));
            }
            output_.append(buf, static_cast<std::size_t>(n));
        }
    }
    bool waitExited(Clock::time_point deadline) { return waitExit(pid_, deadline); }

private:
    void sendAllPipe(std::string_view text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            // A pipe has no counterpart to MSG_NOSIGNAL. main ignores SIGPIPE, so a client that
            // has gone shows up here as an error and becomes an exception.
            const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failSystem("write to client");
            }
            done += static_cast<std::size_t>(n);
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
    // Offset in output_ just behind the last match. The text before it is kept but neither
    // searched nor shown in errors.
    std::size_t scanned_ = 0;
};

// ------------------------------------------------------ plain baseline

struct Source {
    // Doubles as the name on the wire and the name of the stored file. The plain servers don't use
    // it: their header identifies a source by its index.
    std::string name;
    std::vector<char> bytes;
};

// The baseline: a server that does nothing but the transport. In Receive mode
// each connection gets a thread that reads a small header (which source, how
// many bytes), then the bytes in 64 KiB reads, compares them with the source
// as they arrive, and answers one byte. In Greet mode the accepting thread
// itself sends the 100-byte greeting and closes.
class PlainServer {
public:
    enum class Mode { Receive, Greet };

    // Keeps only a reference to the sources, so the vector has to outlive the server and stay
    // unchanged while it runs.
    PlainServer(std::uint16_t port, int backlog, Mode mode, const std::vector<Source> &sources)
        : listener_(listenOn(port, backlog)), mode_(mode), sources_(sources),
          acceptor_([this] { acceptLoop(); })
    {
    }
    PlainServer(const PlainServer &) = delete;
    PlainServer &operator=(const PlainServer &) = delete;
    ~PlainServer()
    {
        // The order matters: the accepting thread has to end first, because until then it may
        // still add workers that nobody would join.
        stop_ = true;
        acceptor_.join();
        joinWorkers();
    }
    // Joins the finished connection threads; returns the number of transfers
    // whose bytes did not match since the last call.
    int joinWorkers()
    {
        std::vector<std::thread> workers;
        {
            // The list is swapped out under the lock and joined outside it, so new connections can
            // still be accepted while this waits for old ones.
            const std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        for (std::thread &t : workers) {
            t.join();
        }
        // Read after the joins, so each finished thread has already added its mismatch. The
        // exchange sets the count back to zero for the next round.
        return mismatches_.exchange(0);
    }

private:
    void acceptLoop()
    {
        while (!stop_) {
            // The short timeout is there for stop_: the destructor waits about 50 ms at most for
            // an idle accept loop.
            if (!pollFor(listener_.get(), POLLIN, Clock::now() + 50ms)) {
                continue;
            }
            Socket conn{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
            // The waiting connection may have vanished between poll and accept4, so a failure only
            // leads to another pass.
            if (conn.get() < 0) {
                continue;
            }
            // The socket is closed by its destructor on `continue`, which is the end of stream
            // after the greeting.
            if (mode_ == Mode::Greet) {
                (void)::send(conn.get(), proto::kGreeting.data(), proto::kGreeting.size(), MSG_NOSIGNAL);
                continue;
            }
            // Held across both starting the thread and storing it. A worker can answer its sender
            // before emplace_back returns, but joinWorkers then waits for the lock and finds the
            // worker in the list.
            const std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([this, c = std::move(conn)]() mutable { receive(std::move(c)); });
        }
    }

    void receive(Socket conn)
    {
        try {
            const auto deadline = Clock::now() + 60s;
            // Index and size in host byte order, which is enough because both ends are in this
            // process.
            std::uint32_t header[2] = {};
            receiveExactly(conn.get(), header, sizeof header, deadline, "plain header");
            // The index is checked before it is used to look up the size. A wrong header closes
            // the connection without an answer.
            if (header[0] >= sources_.size() || header[1] != sources_[header[0]].bytes.size()) {
                throw DataError("plain header names no source");
            }
            const std::vector<char> &source = sources_[header[0]].bytes;
            std::vector<char> chunk(kChunk);
            std::size_t done = 0;
            bool same = true;
            while (done < source.size()) {
                if (!pollFor(conn.get(), POLLIN, deadline)) {
                    throw DataError("plain transfer stalled");
                }
                const ssize_t n = ::recv(conn.get(), chunk.data(), std::min(kChunk, source.size() - done), 0);
                if (n <= 0) {
                    throw DataError("plain transfer cut short");
                }
                // After the first difference the comparing stops but the reading goes on, so the
                // sender can finish and receive its 'X' instead of a reset.
                same = same && std::memcmp(chunk.data(), source.data() + done, static_cast<std::size_t>(n)) == 0;
                done += static_cast<std::size_t>(n);
            }
            const char verdict = same ? 'K' : 'X';
            (void)::send(conn.get(), &verdict, 1, MSG_NOSIGNAL);
            if (!same) {
                ++mismatches_;
            }
        } catch (const std::exception &) {
            // A transfer cut short is the sender's to repeat; only bytes that
            // arrived wrong count against the baseline.
        }
    }

    Socket listener_;
    Mode mode_;
    const std::vector<Source> &sources_;
    std::atomic<bool> stop_{false};
    std::atomic<int> mismatches_{0};
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    // Declared last because members are initialised in this order: the thread uses the listener,
    // the mutex and the stop flag from its first moment.
    std::thread acceptor_;
};

// One plain transfer, from connect to the receiver's one-byte answer. Against
// a backlog of 1 the handshake may end in a SYN cookie whose last ACK was
// dropped; the data that follows then meets a reset. Such an attempt is made
// again from the start, as any sender would; `attempts` counts them.
double plainTransfer(std::uint16_t port, const std::vector<Source> &sources, std::size_t index,
                     Clock::time_point start, int *attempts = nullptr)
{
    // Counted from the shared `start` and not from this call, so all senders of a burst have the
    // same deadline.
    const auto deadline = start + 120s;
    const std::vector<char> &bytes = sources[index].bytes;
    const std::uint32_t header[2] = {static_cast<std::uint32_t>(index),
                                     static_cast<std::uint32_t>(bytes.size())};
    // Each pass repeats the whole transfer. `attempts` counts these passes and not the connects
    // that connectWithRetry repeats inside them.
    for (int attempt = 1;; ++attempt) {
        if (attempts != nullptr) {
            *attempts = attempt;
        }
        char verdict = 0;
        try {
            const Socket sock = connectWithRetry(port, deadline);
            sendAll(sock.get(), header, sizeof header);
            sendChunked(sock.get(), bytes.data(), bytes.size());
            receiveExactly(sock.get(), &verdict, 1, deadline, "plain receiver's answer");
        } catch (const std::exception &e) {
            // Any failure before the deadline leads to a new attempt, and `start` isn't moved, so
            // the time lost is part of the result.
            if (Clock::now() >= deadline) {
                throw DataError(std::string("plain transfer never completed: ") + e.what());
            }
            continue;
        }
        const double seconds = secondsSince(start);
        // Outside the try block on purpose: wrong bytes end the run and are not retried like a
        // broken connection.
        if (verdict != 'K') {
            throw DataError("plain receiver got different bytes");
        }
        return seconds;
    }
}

// ------------------------------------------------------- raw uploads

struct UploadTimes {
    // All times count in seconds from the `start` handed to rawUpload, so the length of a phase is
    // the difference of two neighbours. `stored` stays 0 when only part of the data was sent.
    double greeted = 0;   // greeting read
    double accepted = 0;  // first "ACK": metadata done
    double sent = 0;      // last data byte written
    double stored = 0;    // final "ACK"
    int connectAttempts = 0; // connects made, including those never greeted
};

// The listener with its backlog of 1 answers most SYNs of a burst with SYN
// cookies. When the accept queue is full as the handshake's last ACK arrives,
// that ACK is dropped, and a cookie leaves the server nothing to retransmit:
// the connecting side sees the connection established but is never greeted,
// because it sends nothing itself until it is. Waiting for the greeting is
// therefore bounded per attempt, and an attempt without one is made again.
constexpr auto kGreetingWait = 1s;

void expectGreeting(int fd, Clock::time_point deadline);

// Returns a connection whose greeting has been read and checked, so the next bytes on it answer
// the caller's first message. `attempts` adds up the connects of all rounds: two rounds without a
// greeting and a third with one give 3 if every connect succeeds at once.
Socket connectAndGreet(std::uint16_t port, Clock::time_point deadline, int &attempts)
{
    attempts = 0;
    for (;;) {
        int connects = 0;
        Socket sock = connectWithRetry(port, deadline, &connects);
        attempts += connects;
        // Only the arrival of something is bounded by kGreetingWait; the rest of the greeting may
        // take until the deadline. If the peer closes instead, the socket is readable as well and
        // expectGreeting fails without another round.
        if (pollFor(sock.get(), POLLIN, std::min(deadline, Clock::now() + kGreetingWait))) {
            expectGreeting(sock.get(), deadline);
            return sock;
        }
        if (Clock::now() >= deadline) {
            throw DataError("connected " + std::to_string(attempts) + " times but never greeted");
        }
    }
}

void expectGreeting(int fd, Clock::time_point deadline)
{
    char greeting[proto::kGreeting.size()];
    receiveExactly(fd, greeting, sizeof greeting, deadline, "the greeting");
    if (std::string_view(greeting, sizeof greeting) != proto::kGreeting) {
        throw DataError("wrong greeting");
    }
}

void expectReceipt(int fd, Clock::time_point deadline, const std::string &expectedText)
{
    char receipt[proto::kReceiptSize];
    // Receipts have a fixed size on the wire. Reading all of it, including what follows the text,
    // leaves the stream at the start of the next message.
    receiveExactly(fd, receipt, sizeof receipt, deadline, "a receipt");
    if (std::string_view(receipt, std::strlen(receipt) < sizeof receipt ? std::strlen(receipt) : sizeof receipt) !=
        expectedText) {
        throw DataError("unexpected receipt, expected \"" + expectedText + "\"");
    }
}

void expectAck(int fd, Clock::time_point deadline, const char *what)
{
    // The verdict comes as three bytes without a terminator, which is why the views and strings
    // below are given their length.
    char verdict[3];
    receiveExactly(fd, verdict, sizeof verdict, deadline, what);
    if (std::string_view(verdict, 3) != proto::kAck) {
        throw DataError(std::string(what) + " was \"" + std::string(verdict, 3) + "\", not \"ACK\"");
    }
}

// Builds the expected text in a buffer of the receipt's size, so anything longer would be cut to
// one character less than that.
std::string numberReceipt(std::int32_t value)
{
    char text[proto::kReceiptSize];
    (void)std::snprintf(text, sizeof text, proto::kNumberReceiptFormat, static_cast<int>(value));
    return text;
}

// Speaks the protocol the way the real client does (the command word and the
// name back to back, then lock-step), and sends the data as fast as the socket
// takes it. `sendUpTo` sends only that many data bytes; the caller then owns
// the rest of the exchange through `keep`.
UploadTimes rawUpload(const std::string &name, const std::vector<char> &bytes, Clock::time_point start,
                      Socket *keep = nullptr, std::size_t sendUpTo = SIZE_MAX)
{
    UploadTimes times;
    const auto deadline = start + 120s;
    // Everything after this runs in lock-step: each field is sent only after the receipt for the
    // one before has been checked. A failure at any step throws, and the socket closes on the way
    // out.
    Socket sock = connectAndGreet(kServerPort, deadline, times.connectAttempts);
    times.greeted = secondsSince(start);

    const auto size = static_cast<std::int32_t>(bytes.size());
    sendAll(sock.get(), proto::kSendMetadata);
    // The extra byte is the terminating null, which marks the end of the name because no length is
    // sent for it.
    sendAll(sock.get(), name.c_str(), name.size() + 1);
    // The buffer has the receipt's size, so the expected text of a very long name is cut to fit
    // it.
    char nameReceipt[proto::kReceiptSize];
    (void)std::snprintf(nameReceipt, sizeof nameReceipt, proto::kNameReceiptFormat, name.c_str());
    expectReceipt(sock.get(), deadline, nameReceipt);
    unsigned char field[4];
    std::memcpy(field, &size, 4); // little-endian host, as the wire wants
    sendAll(sock.get(), field, 4);
    expectReceipt(sock.get(), deadline, numberReceipt(size));
    // Computed from the announced size and not from the file's contents. Whether the data arrived
    // intact is left to verifyStored.
    const std::int32_t checksum = calcChecksum(size);
    std::memcpy(field, &checksum, 4);
    sendAll(sock.get(), field, 4);
    expectReceipt(sock.get(), deadline, numberReceipt(checksum));
    sendAll(sock.get(), proto::kTrigger);
    expectAck(sock.get(), deadline, "the verdict on the metadata");
    times.accepted = secondsSince(start);

    // No receipts are awaited during the data, so `sent` marks when the last byte entered the
    // socket buffer, which may be well before the server has read it.
    sendChunked(sock.get(), bytes.data(), std::min(sendUpTo, bytes.size()));
    times.sent = secondsSince(start);
    // A partial upload requires `keep`. Closing the socket here would end the stream, whereas the
    // caller wants to inspect the server while it still waits for the rest.
    if (sendUpTo < bytes.size()) {
        *keep = std::move(sock);
        return times;
    }
    expectAck(sock.get(), deadline, "the verdict on the data");
    times.stored = secondsSince(start);
    // Hands over a completed connection as well. Without `keep` it closes when the function
    // returns.
    if (keep != nullptr) {
        *keep = std::move(sock);
    }
    return times;
}

// ------------------------------------------------------------ memory

struct Memory {
    double hwmKiB = 0;     // VmHWM
    double privateKiB = 0; // Private_Clean + Private_Dirty
};

// A line such as "VmHWM:   5120 kB" gives 5120, because stol skips the blanks and stops at the
// unit. Starting from -1 keeps a field that is really 0 apart from one that isn't there.
long procField(const std::string &path, const std::string &field)
{
    std::ifstream in(path);
    std::string line;
    long total = -1;
    while (std::getline(in, line)) {
        // The colon is part of the comparison, so a field whose name merely begins the same way
        // doesn't match.
        if (line.rfind(field + ":", 0) == 0) {
            total = std::stol(line.substr(field.size() + 1));
        }
    }
    if (total < 0) {
        throw std::runtime_error("no " + field + " in " + path);
    }
    return total;
}

// The process has to be alive, as its files vanish with it and procField then throws. VmHWM is a
// peak and keeps an earlier maximum after memory is released, while the private figure is what is
// held at the moment, which is why the targets in memory() use the latter.
Memory memoryOf(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    Memory m;
    m.hwmKiB = static_cast<double>(procField(dir + "/status", "VmHWM"));
    m.privateKiB = static_cast<double>(procField(dir + "/smaps_rollup", "Private_Clean") +
                                       procField(dir + "/smaps_rollup", "Private_Dirty"));
    return m;
}

// The port the kernel chose for our end. receiveQueue needs it to find this one connection among
// all those to the server's port.
std::uint16_t localPortOf(int fd)
{
    struct sockaddr_in addr{};
    socklen_t length = sizeof addr;
    (void)::getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &length);
    return ntohs(addr.sin_port);
}

// Waits until the serving process has read everything sent on `sock`.
void waitDrained(int sock, Clock::time_point deadline)
{
    for (;;) {
        // SIOCOUTQ gives the bytes the peer's kernel has not yet acknowledged. Only when that is 0
        // does an empty receive queue prove that the process has read everything, because nothing
        // is still on its way.
        int unsent = 0;
        (void)::ioctl(sock, SIOCOUTQ, &unsent);
        // A connection missing from the table gives -1, which isn't accepted as drained and leads
        // to the error at the deadline.
        if (unsent == 0 && receiveQueue(kServerPort, localPortOf(sock)) == 0) {
            return;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("serving process did not read the data sent");
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Finds the process serving a new connection by comparing the listener's children with `before`,
// which has to be taken before connecting. Exactly one new child is accepted; with none or several
// it keeps looking until the deadline, since it couldn't tell which to measure.
pid_t newChild(pid_t server, const std::vector<pid_t> &before, Clock::time_point deadline)
{
    for (;;) {
        std::vector<pid_t> fresh;
        for (const pid_t c : childrenOf(server)) {
            if (std::find(before.begin(), before.end(), c) == before.end()) {
                fresh.push_back(c);
            }
        }
        if (fresh.size() == 1) {
            return fresh.front();
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("cannot tell the serving process of the measured connection");
        }
        std::this_thread::sleep_for(1ms);
    }
}

// ----------------------------------------------------------- statistics

double median(std::vector<double> values)
{
    // An empty series gives 0 and avoids indexing into nothing.
    if (values.empty()) {
        return 0;
    }
    // `values` is a copy, so the caller's series keeps the order of its repetitions.
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    // With four values 1, 2, 3, 4 the middle index is 2 and the result is (2 + 3) / 2 = 2.5.
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Options {
    bool smoke = false;
    int reps = 7;
    int parallel = 64;
    int greetings = 2000;
    // Both program paths come from macros set by the build and can be replaced with --server and
    // --client.
    std::string server = BENCH_SERVER_BIN;
    std::string client = BENCH_CLIENT_BIN;
};

Options parseOptions(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Captures `i` by reference and advances it, so the loop doesn't take the value for
        // another option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::runtime_error("missing value after " + std::string(arg));
            }
            return argv[++i];
        };
        // Options apply in the order given: "--smoke --reps 3" runs three repetitions, "--reps 3
        // --smoke" only one.
        if (arg == "--smoke") {
            o.smoke = true;
            o.reps = 1;
            o.parallel = 4;
            o.greetings = 100;
        } else if (arg == "--reps") {
            // Zero and negative counts become 1, so each series holds at least one value; the same
            // bound on --parallel guarantees that sources_.front() exists. Text that isn't a
            // number makes stoi throw, and main ends with status 1.
            o.reps = std::max(1, std::stoi(value()));
        } else if (arg == "--parallel") {
            o.parallel = std::max(1, std::stoi(value()));
        } else if (arg == "--greetings") {
            o.greetings = std::max(1, std::stoi(value()));
        } else if (arg == "--server") {
            o.server = value();
        } else if (arg == "--client") {
            o.client = value();
        } else {
            throw std::runtime_error(
                "usage: upload_bench [--smoke] [--reps N] [--parallel N] [--greetings N] "
                "[--server PATH] [--client PATH]");
        }
    }
    return o;
}

// ------------------------------------------------------------- the table

struct Row {
    // Cells are finished text. The numbers are compared with their targets before a row is built,
    // so printing can't change a verdict.
    std::string figure;
    std::string ours;
    std::string baseline;
    std::string ratio;
    std::string target;
    std::string verdict;
};

std::string ms(double seconds)
{
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.2f ms", seconds * 1000);
    return text;
}

std::string kib(double value)
{
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.0f KiB", value);
    return text;
}

// `format` has to contain exactly one conversion, for a double. It may carry text around it, which
// is how the notes are put together; the result is cut at 159 characters.
std::string fixed(double value, const char *format)
{
    char text[160];
    (void)std::snprintf(text, sizeof text, format, value);
    return text;
}

void printTable(const std::vector<Row> &rows)
{
    std::printf("| figure | ours | baseline | ours/baseline | target | verdict |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row &r : rows) {
        std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.ours.c_str(),
                    r.baseline.c_str(), r.ratio.c_str(), r.target.c_str(), r.verdict.c_str());
    }
}

// ------------------------------------------------------------ the run

class Bench {
public:
    explicit Bench(Options options) : o_(std::move(options)) {}

    // The directories and sources come first, because the server needs its working directory and
    // the plain servers refer to sources_. The locals are destroyed in reverse order, plain
    // servers before the real one, and the temporary directory, a member, outlives them all.
    int run()
    {
        const std::string srv = dir_.path() + "/served";
        const std::string src = dir_.path() + "/sources";
        std::filesystem::create_directories(srv);
        std::filesystem::create_directories(src);
        srv_ = srv;

        // A new base for every run, so the files differ from those of the run before.
        std::random_device seeds;
        const std::uint64_t base = (static_cast<std::uint64_t>(seeds()) << 32) | seeds();
        for (int i = 0; i < o_.parallel; ++i) {
            std::string name = std::to_string(i);
            name.insert(0, 1, 'p');
            name += ".jpg";
            sources_.push_back({std::move(name),
                                randomBytes(kFileSize, base + static_cast<std::uint64_t>(i) * 7919)});
        }
        // The end-to-end upload sends a file from disk, as a user would.
        writeWholeFile(src + "/big.jpg", sources_.front().bytes);

        // Started before the plain servers, and therefore before this process has any threads. Its
        // process id stays valid as long as this local lives.
        const ServerProcess server(o_.server, srv, dir_.path());
        server_ = server.pid();
        PlainServer plain(kPlainPort, SOMAXCONN, PlainServer::Mode::Receive, sources_);
        PlainServer plainBacklogOne(kPlainBacklogOnePort, 1, PlainServer::Mode::Receive, sources_);
        const PlainServer plainGreet(kPlainGreetPort, SOMAXCONN, PlainServer::Mode::Greet, sources_);
        // These point to locals of run() and are used only by the measurements it calls below.
        plain_ = &plain;
        plainBacklogOne_ = &plainBacklogOne;

        std::fprintf(stderr, "upload_bench: %s, %d repetition(s), %d simultaneous, %d greetings\n",
                     o_.smoke ? "smoke" : "full", o_.reps, o_.parallel, o_.greetings);
        std::fprintf(stderr, "  server %s\n  client %s\n  files in %s\n", o_.server.c_str(),
                     o_.client.c_str(), dir_.path().c_str());

        singleUploads(src);
        simultaneousUploads();
        greetings(kServerPort, kPlainGreetPort);
        memory();

        std::printf("\n");
        printTable(rows_);
        std::printf("\n");
        for (const std::string &note : notes_) {
            std::printf("%s\n", note.c_str());
        }
        std::fflush(stdout);
        // Reached only if no transfer was lost or altered, since those cases leave by exception.
        // Smoke mode still prints the verdicts but ignores the count.
        if (missed_ > 0 && !o_.smoke) {
            std::fprintf(stderr, "upload_bench: %d target(s) missed\n", missed_);
            return 2;
        }
        return 0;
    }

private:
    // Also counts the miss, so it must be called once per judged row; a second call would count
    // the same miss twice.
    std::string verdict(bool met)
    {
        if (!met) {
            ++missed_;
        }
        return met ? "pass" : "MISS";
    }

    Row ratioRow(std::string figure, double ours, double baseline, std::string ourText,
                 std::string baseText, std::optional<double> limit)
    {
        // A baseline of zero gives a ratio of 0 and avoids the division.
        const double ratio = baseline > 0 ? ours / baseline : 0;
        Row r{std::move(figure), std::move(ourText), std::move(baseText), fixed(ratio, "%.2fx"), "-", "-"};
        if (limit) {
            r.target = "<= " + fixed(*limit, "%.1fx");
            // Judged on the exact ratio and not on the printed one: with a limit of 1.5, a ratio
            // of 1.504 is shown as 1.50x and still misses. A row without a limit keeps "-" in both
            // columns and never touches the count.
            r.verdict = verdict(ratio <= *limit);
        }
        return r;
    }

    // Called after every plain round, which also keeps finished threads from piling up over the
    // repetitions.
    void checkPlain(PlainServer &server)
    {
        if (server.joinWorkers() != 0) {
            throw DataError("a plain transfer delivered different bytes");
        }
    }

    void singleUploads(const std::string &src)
    {
        const Source &source = sources_.front();
        std::vector<double> plainTimes;
        std::vector<double> endToEnd;
        std::vector<double> ingest;
        std::vector<UploadTimes> phases;
        // Baseline, real client and raw sender take turns within each repetition, so a slow spell
        // of the machine touches all three. All of them send the same bytes, sources_.front().
        for (int rep = 0; rep < o_.reps; ++rep) {
            plainTimes.push_back(plainTransfer(kPlainPort, sources_, 0, Clock::now()));
            checkPlain(*plain_);

            endToEnd.push_back(clientUpload(src));
            // The client is given the name "e2e", and the stored file carries the extension as
            // well. Checking happens after the time was taken and isn't part of it.
            verifyStored(srv_ + "/e2e.jpg", source.bytes);

            const UploadTimes t = rawUpload("ingest.jpg", source.bytes, Clock::now());
            ingest.push_back(t.stored);
            phases.push_back(t);
            verifyStored(srv_ + "/ingest.jpg", source.bytes);
        }
        // The ratios below are medians divided by this median; the repetitions aren't paired.
        const double base = median(plainTimes);
        rows_.push_back(ratioRow("one upload, real client to real server, name answer to success line",
                                 median(endToEnd), base, ms(median(endToEnd)),
                                 ms(base) + " plain transfer", 3.0));
        rows_.push_back(ratioRow("server ingest, raw sender, connect to final ACK", median(ingest), base,
                                 ms(median(ingest)), ms(base) + " plain transfer", 1.5));
        // `member` picks or subtracts times of one upload, and the median is taken over the
        // result. The phases' medians therefore need not add up to the median of the whole.
        auto phase = [&](auto member) {
            std::vector<double> v;
            for (const UploadTimes &t : phases) {
                v.push_back(member(t));
            }
            return median(v) * 1000;
        };
        notes_.push_back(fixed(phase([](const UploadTimes &t) { return t.greeted; }),
                               "ingest phases (medians): connect+greeting %.2f ms") +
                         fixed(phase([](const UploadTimes &t) { return t.accepted - t.greeted; }),
                               ", metadata %.2f ms") +
                         fixed(phase([](const UploadTimes &t) { return t.sent - t.accepted; }),
                               ", data written %.2f ms") +
                         fixed(phase([](const UploadTimes &t) { return t.stored - t.sent; }),
                               ", last write to final ACK %.2f ms"));
    }

    // Drives one session of the real client. It runs in the source directory, so the plain name
    // big.jpg finds the file. Starting the program, its connection and the image command lie
    // before the clock starts.
    double clientUpload(const std::string &src)
    {
        const auto deadline = Clock::now() + 60s;
        ClientProcess client(o_.client, src);
        client.waitFor("Use 'shutdown' to close client and server", deadline);
        client.write("image big.jpg\n");
        client.waitFor("Enter name: ", deadline);
        // Taken after the prompt was seen and before the name is written, so the figure covers the
        // answer to the name up to the success line.
        const auto start = Clock::now();
        client.write("e2e\n");
        client.waitFor(kSuccessLine, deadline);
        const double seconds = secondsSince(start);
        client.closeStdin();
        // A client that stays alive after the end of its input ends the run, since its destructor
        // would otherwise hide that behind a signal.
        if (!client.waitExited(Clock::now() + 10s)) {
            throw std::runtime_error("client did not end at the end of its input");
        }
        return seconds;
    }

    // Starts `count` senders at once and returns the wall time until the last
    // one is done, plus the connect attempts they needed.
    struct Burst {
        double wall = 0;
        // Connects beyond the first of each sender, added up over the burst.
        int extraAttempts = 0;
        long long listenOverflows = 0;
        long long syncookiesSent = 0;
        double lastGreeted = 0;       // when the last sender was greeted
        double longestAfterGreeting = 0; // the longest metadata + data + store
    };

    Burst burst(const char *what, const std::function<UploadTimes(std::size_t, Clock::time_point)> &one)
    {
        const auto count = static_cast<std::size_t>(o_.parallel);
        // Every thread writes only its own element of these two vectors, and they are read after
        // the joins, so no lock is needed.
        std::vector<UploadTimes> times(count);
        std::vector<std::string> errors(count);
        // One more than the senders, because this thread arrives too and goes on only once all the
        // others are running.
        std::latch ready(static_cast<std::ptrdiff_t>(count) + 1);
        std::latch go(1);
        // Written once, before `go` opens and after every thread has started. The latch guarantees
        // that a thread returning from go.wait() sees the value.
        Clock::time_point start;
        std::vector<std::thread> threads;
        const auto before = tcpExtCounters();
        for (std::size_t i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                ready.count_down();
                go.wait();
                // An exception leaving a thread would end the whole process. Its text is kept
                // instead and reported by the calling thread after the joins.
                try {
                    times[i] = one(i, start);
                } catch (const std::exception &e) {
                    errors[i] = e.what();
                }
            });
        }
        ready.arrive_and_wait();
        start = Clock::now();
        go.count_down();
        for (std::thread &t : threads) {
            t.join();
        }
        Burst b;
        // Taken after the last join, so the slowest sender determines the figure.
        b.wall = secondsSince(start);
        for (std::size_t i = 0; i < count; ++i) {
            if (!errors[i].empty()) {
                throw DataError(std::string(what) + ": simultaneous transfer " + std::to_string(i) +
                                " lost: " + errors[i]);
            }
            // With 64 senders of which one needed three connects and the others one each, the sum
            // is 2. Plain transfers never set `greeted`, so for them the value after greeting is
            // the whole transfer.
            b.extraAttempts += times[i].connectAttempts - 1;
            b.lastGreeted = std::max(b.lastGreeted, times[i].greeted);
            b.longestAfterGreeting = std::max(b.longestAfterGreeting, times[i].stored - times[i].greeted);
        }
        const auto after = tcpExtCounters();
        // The kernel's totals also hold earlier bursts, so only the difference belongs to this
        // one. A counter absent from the file counts as 0.
        const auto counted = [&](const char *name) {
            const auto a = after.find(name);
            const auto b4 = before.find(name);
            return (a == after.end() ? 0LL : a->second) - (b4 == before.end() ? 0LL : b4->second);
        };
        b.listenOverflows = counted("ListenOverflows");
        b.syncookiesSent = counted("SyncookiesSent");
        return b;
    }

    void simultaneousUploads()
    {
        std::vector<double> ours;
        std::vector<double> plain;
        std::vector<double> plainOne;
        std::vector<double> retries;
        std::vector<double> overflowsOurs;
        std::vector<double> overflowsPlainOne;
        std::vector<double> cookiesOurs;
        std::vector<double> retriesPlainOne;
        std::vector<double> lastGreeted;
        std::vector<double> longestAfterGreeting;
        // Each repetition runs three bursts in turn: the real server, the plain server with a long
        // queue and the plain server with a queue of 1.
        for (int rep = 0; rep < o_.reps; ++rep) {
            const Burst b = burst("uploads to the real server", [&](std::size_t i, Clock::time_point start) {
                return rawUpload(sources_[i].name, sources_[i].bytes, start);
            });
            // Done once the burst is over, so reading the files back doesn't weigh on its time.
            // Each sender had its own file, so a mix-up between connections shows as a difference.
            for (const Source &s : sources_) {
                verifyStored(srv_ + "/" + s.name, s.bytes);
            }
            ours.push_back(b.wall);
            retries.push_back(b.extraAttempts);
            overflowsOurs.push_back(static_cast<double>(b.listenOverflows));
            cookiesOurs.push_back(static_cast<double>(b.syncookiesSent));
            lastGreeted.push_back(b.lastGreeted);
            longestAfterGreeting.push_back(b.longestAfterGreeting);

            // Makes the sender for a given port. The inner function outlives this call, so it
            // copies `port` and takes only longer-lived things by reference.
            const auto plainOne_ = [&](std::uint16_t port) {
                return [&, port](std::size_t i, Clock::time_point start) {
                    UploadTimes t;
                    t.stored = plainTransfer(port, sources_, i, start, &t.connectAttempts);
                    return t;
                };
            };
            plain.push_back(burst("plain transfers", plainOne_(kPlainPort)).wall);
            checkPlain(*plain_);
            const Burst one = burst("plain transfers at backlog 1", plainOne_(kPlainBacklogOnePort));
            plainOne.push_back(one.wall);
            overflowsPlainOne.push_back(static_cast<double>(one.listenOverflows));
            retriesPlainOne.push_back(one.extraAttempts);
            checkPlain(*plainBacklogOne_);
        }
        const std::string n = std::to_string(o_.parallel);
        // The one row of the three with a target. The two after it help to explain it, by showing
        // what a backlog of 1 costs the plain server and how the real server compares under that
        // same condition.
        rows_.push_back(ratioRow(n + " simultaneous uploads by raw senders, all files verified", median(ours),
                                 median(plain), ms(median(ours)),
                                 ms(median(plain)) + " " + n + " plain transfers", 2.0));
        rows_.push_back(ratioRow(n + " simultaneous plain transfers, plain server with backlog 1",
                                 median(plainOne), median(plain), ms(median(plainOne)),
                                 ms(median(plain)) + " same, backlog " + std::to_string(SOMAXCONN),
                                 std::nullopt));
        rows_.push_back(ratioRow(n + " simultaneous uploads vs plain transfers both at backlog 1",
                                 median(ours), median(plainOne), ms(median(ours)),
                                 ms(median(plainOne)) + " plain, backlog 1", std::nullopt));
        notes_.push_back(fixed(median(overflowsOurs), "listen queue overflows per burst (medians): real server %.0f") +
                         fixed(median(overflowsPlainOne), ", plain server with backlog 1 %.0f") +
                         fixed(median(cookiesOurs), "; SYN cookies sent by the real server %.0f") +
                         fixed(median(retries), "; repeated connects of the raw senders %.0f") +
                         fixed(median(retriesPlainOne), ", of the plain senders at backlog 1 %.0f"));
        notes_.push_back(fixed(median(lastGreeted) * 1000,
                               "simultaneous uploads (medians): last sender greeted after %.0f ms") +
                         fixed(median(longestAfterGreeting) * 1000,
                               "; longest metadata + data + store of one sender %.0f ms"));
    }

    // Connect, read the 100-byte greeting, close; `count` times in a row.
    double greetingRun(std::uint16_t port)
    {
        // The deadline of 120 s is shared by the whole run of connections. Each one closes at the
        // end of its loop pass, before the next is made, so this measures connections one after
        // another.
        const auto start = Clock::now();
        const auto deadline = start + 120s;
        for (int i = 0; i < o_.greetings; ++i) {
            int attempts = 0;
            const Socket sock = connectAndGreet(port, deadline, attempts);
        }
        // A rate, so higher is better: 2000 greetings in 0.5 s give 4000 per second.
        return static_cast<double>(o_.greetings) / secondsSince(start);
    }

    void greetings(std::uint16_t ourPort, std::uint16_t plainPort)
    {
        std::vector<double> ours;
        std::vector<double> plain;
        for (int rep = 0; rep < o_.reps; ++rep) {
            ours.push_back(greetingRun(ourPort));
            plain.push_back(greetingRun(plainPort));
        }
        const std::string n = std::to_string(o_.greetings);
        // Here a ratio above 1 favours our server, opposite to the rows of times. ratioRow only
        // knows upper limits, so no target is given.
        rows_.push_back(ratioRow("connections greeted per second, " + n + " in a row", median(ours),
                                 median(plain), fixed(median(ours), "%.0f /s"),
                                 fixed(median(plain), "%.0f /s") + " plain accept-and-send", std::nullopt));
    }

    void memory()
    {
        std::vector<double> idleHwm, idlePrivate, fullHwm, fullPrivate, partPrivate, storedHwm,
            storedPrivate, listenerHwm, listenerPrivate;
        const Source &source = sources_.front();
        // With this many bytes sent of a much larger announced size, the figure shows whether
        // memory follows the data received or the announcement.
        const std::size_t partial = 1024 * 1024;
        for (int rep = 0; rep < o_.reps; ++rep) {
            const auto deadline = Clock::now() + 60s;
            {
                // Idle, then all but the last byte of a maximal upload, then stored.
                const std::vector<pid_t> before = childrenOf(server_);
                int attempts = 0;
                Socket idle = connectAndGreet(kServerPort, deadline, attempts);
                const pid_t idleChild = newChild(server_, before, deadline);
                const Memory m0 = memoryOf(idleChild);
                // The listener is measured in the same repetition as its child and forms the
                // baseline column of all the memory rows.
                const Memory l = memoryOf(server_);
                idleHwm.push_back(m0.hwmKiB);
                idlePrivate.push_back(m0.privateKiB);
                listenerHwm.push_back(l.hwmKiB);
                listenerPrivate.push_back(l.privateKiB);
                idle.close();

                // The idle connection's process may or may not have ended by now. Either way
                // newChild ignores it: it is on this list or no longer running.
                const std::vector<pid_t> before2 = childrenOf(server_);
                Socket sock;
                (void)rawUpload("memory.jpg", source.bytes, Clock::now(), &sock, source.bytes.size() - 1);
                const pid_t child = newChild(server_, before2, deadline);
                // Without this, part of the upload could still sit in kernel buffers and be
                // missing from the process's private memory.
                waitDrained(sock.get(), deadline);
                const Memory m1 = memoryOf(child);
                fullHwm.push_back(m1.hwmKiB);
                fullPrivate.push_back(m1.privateKiB);
                // Completes the upload held back by one byte, on the same connection, so the same
                // process can be measured before and after storing.
                sendAll(sock.get(), source.bytes.data() + source.bytes.size() - 1, 1);
                expectAck(sock.get(), deadline, "the verdict on the data");
                // The buffer is released when the upload returns, just after
                // the verdict; the serving process is then waiting in read.
                std::this_thread::sleep_for(20ms);
                const Memory m2 = memoryOf(child);
                storedHwm.push_back(m2.hwmKiB);
                storedPrivate.push_back(m2.privateKiB);
                verifyStored(srv_ + "/memory.jpg", source.bytes);
            }
            {
                // 1 MiB of an announced maximal upload: what is paid so far.
                const std::vector<pid_t> before = childrenOf(server_);
                Socket sock;
                (void)rawUpload("partial.jpg", source.bytes, Clock::now(), &sock, partial);
                const pid_t child = newChild(server_, before, deadline);
                waitDrained(sock.get(), deadline);
                partPrivate.push_back(memoryOf(child).privateKiB);
                // An upload cut short must leave no file behind once its
                // serving process has seen the end of the stream.
                sock.close();
                const auto gone = Clock::now() + 10s;
                // The check below means something only after the process has gone, since a file
                // could still appear while it runs. After 10 s the check is made regardless.
                while (Clock::now() < gone) {
                    const std::vector<pid_t> now = childrenOf(server_);
                    if (std::find(now.begin(), now.end(), child) == now.end()) {
                        break;
                    }
                    std::this_thread::sleep_for(2ms);
                }
                if (std::filesystem::exists(srv_ + "/partial.jpg")) {
                    throw DataError("an upload cut short was stored");
                }
            }
        }
        const double lh = median(listenerHwm);
        const double lp = median(listenerPrivate);
        const double ip = median(idlePrivate);
        // `met` is empty for rows that only inform. Their verdict stays "-" and verdict(), with
        // its count, isn't called.
        auto row = [&](std::string figure, double ours, double base, std::string target, std::optional<bool> met) {
            Row r{std::move(figure), kib(ours), kib(base) + " listener", fixed(base > 0 ? ours / base : 0, "%.2fx"),
                  std::move(target), "-"};
            if (met) {
                r.verdict = verdict(*met);
            }
            rows_.push_back(r);
        };
        row("serving process idle after the greeting: VmHWM", median(idleHwm), lh, "-", std::nullopt);
        // The only absolute limit among these rows. The listener's figure is printed beside it but
        // doesn't enter the verdict.
        row("serving process idle after the greeting: private", ip, lp, "<= 1024 KiB", ip <= 1024);
        row("maximal upload, all but its last byte received: VmHWM", median(fullHwm), lh, "-", std::nullopt);
        const double full = median(fullPrivate);
        // 5848900 bytes are about 5711.8 KiB. With an idle process at 300 KiB the limit is 300 +
        // 5711.8 + 256, about 6268 KiB, which leaves no room for a second copy of the file.
        const double fullBytes = static_cast<double>(kFileSize) / 1024;
        row("maximal upload, all but its last byte received: private", full, lp,
            "<= idle + " + kib(fullBytes) + " + 256 KiB", full <= ip + fullBytes + 256);
        // Allows the 1024 KiB received plus the same margin, far below the announced size. A
        // process that had already filled a buffer for the whole file would miss it.
        const double part = median(partPrivate);
        row("1 MiB of an announced maximal upload received: private", part, lp,
            "<= idle + 1024 KiB + 256 KiB", part <= ip + 1024 + 256);
        row("maximal upload stored: VmHWM", median(storedHwm), lh, "-", std::nullopt);
        row("maximal upload stored: private", median(storedPrivate), lp, "-", std::nullopt);
    }

    Options o_;
    // Declared before everything that refers to its path, and removed with all its contents when
    // the Bench is destroyed, also after a failure that reaches main's handlers.
    TempDir dir_;
    std::string srv_;
    std::vector<Source> sources_;
    pid_t server_ = -1;
    PlainServer *plain_ = nullptr;
    PlainServer *plainBacklogOne_ = nullptr;
    std::vector<Row> rows_;
    std::vector<std::string> notes_;
    // Misses are counted here by verdict() and turned into the exit status at the end of run().
    int missed_ = 0;
};

} // namespace

// Ends with 0 when the run completes, 2 when run() reports missed targets, and 1 for any failure.
int main(int argc, char **argv)
{
    try {
        const Options options = parseOptions(argc, argv);
        // Comes after the options, so a usage error is reported without it, and before the Bench,
        // whose servers start threads and have to live in the new namespace. The port range set
        // next then applies to this namespace.
        enterPrivateNetwork();
        // Thousands of short connections per run: give the namespace all the
        // ephemeral ports there are, so TIME_WAIT never runs them out.
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535";
        (void)std::signal(SIGPIPE, SIG_IGN);
        Bench bench(options);
        return bench.run();
    } catch (const DataError &e) {
        // This handler has to stand before the general one: DataError is itself a std::exception
        // and would otherwise be reported without the note that data was wrong or lost.
        std::fprintf(stderr, "upload_bench: FAILED: wrong or lost data: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "upload_bench: FAILED: %s\n", e.what());
        return 1;
    }
}
