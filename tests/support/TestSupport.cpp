#include "TestSupport.hpp"

#include "Loopback.hpp"
#include "PrivateNetwork.hpp"
#include "Spawn.hpp"
#include "TcpTable.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {
namespace {

// Connection::open dials this port and Listener binds it.
constexpr std::uint16_t kPort = 26386;

// Reads errno, so call it directly after the failed call, before anything else can change the
// value.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool privateNetwork = false;

// Never negative, so a deadline that has passed becomes a wait of zero.
std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds{0};
}

bool pollFor(int fd, short events, std::chrono::milliseconds wait)
{
    return loopback::waitFor(fd, events, Clock::now() + wait);
}

} // namespace

bool enterPrivateNetwork()
{
    if (private_network::enter()) {
        privateNetwork = true;
        return true;
    }
    // No namespaces: share plain loopback, one test process at a time. The
    // lock is held until this process ends. Another user's lock file is
    // opened for reading, which is all flock needs: the machine's protection
    // of files in sticky directories refuses to create over it.
    const char *path = "/tmp/image-transfer-tests.lock";
    // Close-on-exec keeps started programs from inheriting the descriptor; with it they would hold
    // the lock even after this process had ended.
    int lock = ::open(path, O_RDONLY | O_CLOEXEC);
    if (lock < 0 && errno == ENOENT) {
        lock = ::open(path, O_CREAT | O_RDONLY | O_CLOEXEC, 0666);
        // Every user's tests take it, whatever the umask of the first.
        if (lock >= 0) {
            (void)::fchmod(lock, 0666);
        }
    }
    if (lock >= 0) {
        // A signal can interrupt the wait for the lock, so it is taken up again.
        while (::flock(lock, LOCK_EX) < 0 && errno == EINTR) {
        }
    }
    return false;
}

bool inPrivateNetwork() { return privateNetwork; }

bool enterPrivateMounts()
{
    // On failure here nothing has changed; if the mount below fails, the process is already in its
    // new namespace although the result is false.
    if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Keep mounts made by the test from reaching the rest of the machine.
    return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::optional<unsigned> secondUser()
{
    // The overflow user, "nobody".
    constexpr unsigned long kNobody = 65534;
    unsigned long outer = 0;
    // The id serves as both user and group, so both maps must hold it. Inside the user namespace
    // that enter() makes, only id 0 is mapped and the answer is none.
    if (::geteuid() == 0 && private_network::outerId("/proc/self/uid_map", kNobody, outer) &&
        private_network::outerId("/proc/self/gid_map", kNobody, outer)) {
        return static_cast<unsigned>(kNobody);
    }
    return std::nullopt;
}

UnprivilegedServers unprivilegedServers()
{
    // First choice: the caller is root over a range of ids, and servers can be started as the
    // other user.
    if (const std::optional<unsigned> other = secondUser()) {
        return {other, ""};
    }
    if (::geteuid() != 0) {
        return {std::nullopt, ""};
    }
    // This moves the test process itself. Where the outer id is 1000, a second call finds the
    // effective id no longer 0 and returns at the check above.
    if (private_network::mapCallerToOwnIds()) {
        return {std::nullopt, ""};
    }
    return {std::nullopt, std::string("cannot map the caller to its own ids in a nested user namespace: ") +
                              std::strerror(errno)};
}

std::string serverBinary() { return IT_SERVER_BIN; }
std::string clientBinary() { return IT_CLIENT_BIN; }

std::string readFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void writeFile(const std::string &path, std::string_view contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) {
        fail("write " + path);
    }
}

bool fileExists(const std::string &path)
{
    struct stat st{};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    // The iterator promises no order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

std::string withoutTokens(std::string_view log)
{
    // "2026-12-26T05:43:07.123Z ": where a stamp ends, if a line has one.
    constexpr std::size_t kStamp = 25;
    std::string out;
    out.reserve(log.size());
    while (!log.empty()) {
        const std::size_t end = log.find('\n');
        std::string_view line = log.substr(0, end == std::string_view::npos ? log.size() : end + 1);
        log.remove_prefix(line.size());
        std::size_t at = 0;
        if (line.size() > kStamp && line[4] == '-' && line[10] == 'T' && line[23] == 'Z' && line[24] == ' ') {
            at = kStamp;
        }
        std::size_t digits = at + 1;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
            ++digits;
        }
        if (line.size() > digits + 1 && line[at] == '[' && digits > at + 1 && line[digits] == ']' &&
            line[digits + 1] == ' ') {
            out.append(line.substr(0, at));
            out.append(line.substr(digits + 2));
        } else {
            out.append(line);
        }
    }
    return out;
}

std::string clientEvents(std::string_view log)
{
    constexpr std::string_view kNotes[] = {"server: connection from ", "server: end of connection from "};
    const std::string lines = withoutTokens(log);
    std::string out;
    out.reserve(lines.size());
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        const std::size_t next = end == std::string::npos ? lines.size() : end + 1;
        std::string_view line = std::string_view(lines).substr(at, next - at);
        std::string_view text = line;
        if (text.size() > 25 && text[4] == '-' && text[10] == 'T' && text[23] == 'Z' && text[24] == ' ') {
            text.remove_prefix(25);
        }
        bool note = false;
        for (const std::string_view start : kNotes) {
            note = note || (end != std::string::npos && text.substr(0, start.size()) == start);
        }
        if (!note) {
            out.append(line);
        }
        at = next;
    }
    return out;
}

std::string connectedLines(const Connection &connection)
{
    struct sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(connection.fd(), reinterpret_cast<struct sockaddr *>(&local), &length) < 0) {
        fail("getsockname");
    }
    char text[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (local.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(&local);
        (void)::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&local);
        (void)::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    return std::string("server: got connection from ") + text + "\nserver: connection from " + text + " port " +
           std::to_string(port) + "\n";
}

std::string randomBytes(std::size_t count, std::uint32_t seed)
{
    // The standard fixes this generator's sequence, so a seed yields the same bytes on every run.
    // Taking the low byte directly avoids the distributions, whose results differ between
    // libraries.
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto &byte : bytes) {
        byte = static_cast<char>(generator() & 0xFFU);
    }
    return bytes;
}

bool OutputCollector::pump(std::chrono::milliseconds wait)
{
    if (fd_ < 0 || ended_) {
        return !ended_;
    }
    if (!pollFor(fd_, POLLIN, wait)) {
        return true;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
        data_.append(chunk, static_cast<std::size_t>(n));
        const std::size_t lastEnd = data_.rfind('\n');
        lines_.resize(linesTaken_);
        if (lastEnd != std::string::npos && lastEnd + 1 > taken_) {
            lines_ += clientEvents(std::string_view(data_).substr(taken_, lastEnd + 1 - taken_));
            taken_ = lastEnd + 1;
            linesTaken_ = lines_.size();
        }
        lines_.append(data_, taken_, std::string::npos);
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    ended_ = true;
    return false;
}

bool OutputCollector::waitFor(std::string_view text, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    while (lines_.find(text) == std::string::npos) {
        if (ended_ || fd_ < 0 || Clock::now() >= deadline) {
            return lines_.find(text) != std::string::npos;
        }
        pump(std::min<std::chrono::milliseconds>(remaining(deadline), 100ms));
    }
    return true;
}

bool OutputCollector::waitForRaw(std::string_view text, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    while (data_.find(text) == std::string::npos) {
        if (ended_ || fd_ < 0 || Clock::now() >= deadline) {
            return data_.find(text) != std::string::npos;
        }
        pump(std::min<std::chrono::milliseconds>(remaining(deadline), 100ms));
    }
    return true;
}

bool OutputCollector::waitForEnd(std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    // The end arrives only when each holder of the write end has closed it, so a grandchild that
    // keeps it open makes this run for the full wait.
    while (!ended_ && fd_ >= 0 && Clock::now() < deadline) {
        pump(std::min<std::chrono::milliseconds>(remaining(deadline), 100ms));
    }
    return ended_;
}

void OutputCollector::closeFd()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Process::Process(const std::vector<std::string> &argv, const ProcessOptions &options)
{
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // Close-on-exec on each pipe end keeps it out of other programs the test starts; the child's
    // own streams are copies that spawn::start makes.
    if ((options.stdinFromPipe && ::pipe2(inPipe, O_CLOEXEC) < 0) ||
        (options.stdoutFile.empty() && ::pipe2(outPipe, O_CLOEXEC) < 0) ||
        ::pipe2(errPipe, O_CLOEXEC) < 0) {
        fail("pipe2");
    }
    const int in = options.stdinFromPipe ? inPipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = options.stdoutFile.empty()
                           ? outPipe[1]
                           : ::open(options.stdoutFile.c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || output < 0) {
        fail("open the child's standard streams");
    }
    pid_ = spawn::start(argv, options.workingDirectory, {in, output, errPipe[1]},
                        options.setup);
    ::close(in);
    ::close(output);
    if (options.stdinFromPipe) {
        stdin_ = inPipe[1];
    }
    if (options.stdoutFile.empty()) {
        out.fd_ = outPipe[0];
    }
    ::close(errPipe[1]);
    // The parent's copies of the write ends are closed by now. While it kept one, the read end
    // would never report the end of the output.
    err.fd_ = errPipe[0];
}

Process::~Process()
{
    // A recorded status means the child was already reaped, and its pid may belong to another
    // process. Otherwise it is killed and reaped, so no zombie outlasts the object.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closeStdin();
    out.closeFd();
    err.closeFd();
}

void Process::writeStdin(std::string_view bytes)
{
    // The child may already have ended; a broken pipe is not the test's fault.
    ::signal(SIGPIPE, SIG_IGN);
    // Ignoring the signal lasts for the rest of the test process; spawn::start sets it back to
    // default in the children.
    std::size_t done = 0;
    while (stdin_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void Process::closeStdin()
{
    // Closing gives the child end of file on its input; the -1 makes a second call harmless.
    if (stdin_ >= 0) {
        ::close(stdin_);
        stdin_ = -1;
    }
}

std::optional<int> Process::waitExit(std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    while (!status_) {
        int status = 0;
        // Does not block, so even a wait of zero checks once before the deadline is looked at.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // One number holds both outcomes: exit status 3 gives 3, and death by SIGKILL gives
            // -9.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        // Keep the pipes drained so a chatty child cannot block on them.
        out.pump(10ms);
        err.pump(0ms);
        std::this_thread::sleep_for(5ms);
    }
    // What the child wrote just before it ended may still be in the pipes, so up to a second each
    // is spent reading to the end. Later calls come straight here and return the stored status.
    out.waitForEnd(1s);
    err.waitForEnd(1s);
    return status_;
}

bool runToEnd(const std::vector<std::string> &argv, std::string *output, std::chrono::milliseconds wait)
{
    ProcessOptions options;
    options.stdinFromPipe = false;
    Process process(argv, options);
    const std::optional<int> status = process.waitExit(wait);
    if (output != nullptr) {
        *output = process.out.text() + process.err.text();
    }
    // A program that ran out of time has no status, which does not equal 0, so the result is
    // false; the destructor then kills it.
    return status == 0;
}

std::string findProgram(const std::vector<std::string> &candidates)
{
    // The order of the candidates is the order of preference; an empty string means none can be
    // executed.
    for (const std::string &candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string ipCommand() { return findProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }

void Process::kill(int signal)
{
    // After the child is reaped its pid may be reused, so no signal is sent any more.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

bool Process::running()
{
    if (status_) {
        return false;
    }
    // More than a query: if the child has ended, this reaps it, records its status and drains its
    // output.
    return !waitExit(0ms).has_value();
}

ServerProcess::ServerProcess(const std::string &workingDirectory, const std::string &stdoutFile,
                             const std::vector<std::string> &arguments)
{
    ProcessOptions options;
    options.workingDirectory = workingDirectory;
    options.stdoutFile = stdoutFile;
    options.stdinFromPipe = false;
    std::vector<std::string> argv{serverBinary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_.emplace(argv, options);
    // Ready once the port takes a connection; that probe is a connection of
    // its own, so it is made only when the log cannot be read instead.
    if (stdoutFile.empty()) {
        // The pipe is read only up to this line here; later output gathers when the test waits or
        // pumps.
        if (!process_->out.waitFor("server: waiting for connections...\n")) {
            throw std::runtime_error("server did not start: " + process_->out.text() +
                                     process_->err.text());
        }
        return;
    }
    const auto deadline = Clock::now() + kDefaultWait;
    while (Clock::now() < deadline) {
        // With output going to a file the collector has no descriptor, so the whole file is read
        // again every 10 ms.
        if (readFile(stdoutFile).find("server: waiting for connections...\n") != std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("server did not start");
}

Connection::~Connection() { close(); }

Connection &Connection::operator=(Connection &&other) noexcept
{
    // Without this test, assigning an object to itself would close its own descriptor.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        closed_ = other.closed_;
        // Leaves one owner, so the descriptor is not closed a second time by the other's
        // destructor.
        other.fd_ = -1;
    }
    return *this;
}

Connection Connection::open(std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // All attempts share one deadline. A refused connection, as while a server is still
        // starting, returns at once and is tried again after 10 ms.
        const int fd = loopback::connectOnce(kPort, deadline);
        if (fd >= 0) {
            return Connection(fd);
        }
        if (Clock::now() >= deadline) {
            fail("connect");
        }
        std::this_thread::sleep_for(10ms);
    }
}

void Connection::send(std::string_view bytes)
{
    if (!loopback::sendAll(fd_, bytes.data(), bytes.size())) {
        fail("send");
    }
}

std::string Connection::receiveSome(std::chrono::milliseconds wait)
{
    // An empty result means either that nothing came in time or that the connection is over;
    // closed_ tells them apart.
    if (fd_ < 0 || closed_ || !pollFor(fd_, POLLIN, wait)) {
        return {};
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // An error such as a reset counts as closed, just like an orderly end.
    if (n <= 0) {
        closed_ = true;
        return {};
    }
    return {chunk, static_cast<std::size_t>(n)};
}

std::string Connection::receiveExactly(std::size_t count, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    std::string data;
    while (data.size() < count && !closed_ && Clock::now() < deadline) {
        if (!pollFor(fd_, POLLIN, remaining(deadline))) {
            break;
        }
        // Asks for no more than is missing, so bytes of a following message stay in the socket:
        // with 150 of 200 received, it asks for 50. When time runs out the result is shorter than
        // `count`.
        std::string buffer(count - data.size(), '\0');
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            closed_ = true;
            break;
        }
        data.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return data;
}

std::string Connection::receiveUntilClosed(std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    std::string data;
    while (!closed_ && Clock::now() < deadline) {
        // A wait that runs out adds an empty string, and the clock then ends the loop.
        data += receiveSome(remaining(deadline));
    }
    return data;
}

bool Connection::waitClosed(std::chrono::milliseconds wait)
{
    (void)receiveUntilClosed(wait);
    // The peer's close is seen only after the bytes ahead of it are read, so these are received
    // and dropped.
    return closed_;
}

void Connection::shutdownWrite()
{
    // Ends the sending direction only: the peer reads end of file and can still answer.
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

void Connection::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Connection::abort()
{
    if (fd_ >= 0) {
        // Lingering for zero seconds makes close send a reset and discard unsent data, instead of
        // the orderly end.
        struct linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
}

bool waitUntilPeerHasRead(const Connection &connection, std::chrono::milliseconds wait)
{
    const auto portOf = [&connection](bool peer) -> std::optional<std::uint16_t> {
        struct sockaddr_storage address{};
        socklen_t length = sizeof address;
        auto *at = reinterpret_cast<struct sockaddr *>(&address);
        if ((peer ? ::getpeername(connection.fd(), at, &length) : ::getsockname(connection.fd(), at, &length)) < 0) {
            return std::nullopt;
        }
        return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const struct sockaddr_in6 *>(at)->sin6_port
                                                   : reinterpret_cast<const struct sockaddr_in *>(at)->sin_port);
    };
    const std::optional<std::uint16_t> local = portOf(false);
    const std::optional<std::uint16_t> remote = portOf(true);
    if (!local || !remote) {
        return false;
    }
    // First every byte acknowledged, so that all are in the peer's queue or
    // already read; only then, in a later look, that queue empty.
    const auto queued = [&](bool ours) -> std::optional<std::uint64_t> {
        for (const tcp_table::TcpSocket &s : tcp_table::sockets()) {
            if (s.state == tcp_table::kEstablished && s.localPort == (ours ? *local : *remote) &&
                s.remotePort == (ours ? *remote : *local)) {
                return ours ? s.transmitQueue : s.receiveQueue;
            }
        }
        return std::nullopt;
    };
    const auto deadline = Clock::now() + wait;
    for (const bool ours : {true, false}) {
        while (queued(ours) != std::optional<std::uint64_t>(0)) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    return true;
}

Listener::Listener()
{
    // A few queued connections are all a fake server in a client test needs.
    constexpr int kFakeBacklog = 16;
    // This is the real server's port, so the two cannot listen at once in the same network
    // namespace.
    fd_ = loopback::listenOn(kPort, kFakeBacklog);
    if (fd_ < 0) {
        fail("bind/listen on the service port");
    }
}

Listener::~Listener()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Connection Listener::accept(std::chrono::milliseconds wait)
{
    // accept itself has no time limit, so the wait is done beforehand.
    if (!pollFor(fd_, POLLIN, wait)) {
        throw std::runtime_error("no connection arrived at the fake server");
    }
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        fail("accept");
    }
    return Connection(fd);
}

std::string int32Field(std::int32_t value)
{
    // Shifting the unsigned value gives the lowest byte first whatever the machine's own order:
    // 26386, or 0x6712, becomes 12 67 00 00, and -1 becomes four FF bytes.
    const auto bits = static_cast<std::uint32_t>(value);
    std::string field(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        field[i] = static_cast<char>((bits >> (8 * i)) & 0xFFU);
    }
    return field;
}

std::string numberReceipt(std::int32_t value)
{
    std::string receipt = "Server: Metadata succesfully recv!: " + std::to_string(value) + "\n";
    // The message always fills 200 bytes. For the value 7 the text takes 38 and nulls the other
    // 162. Its spelling is part of the bytes compared.
    receipt.resize(200, '\0');
    return receipt;
}

std::string nameReceipt(std::string_view name)
{
    std::string receipt = "\nServer: Metadata succesfully recv!: " + std::string(name) + "\n";
    // Cutting to 199 before growing to 200 makes the last byte a null however long the name is.
    // The text before the name takes 37 bytes, so names of up to 161 bytes keep their newline.
    receipt.resize(199, '\0');
    receipt.resize(200, '\0');
    return receipt;
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name)
{
    if (const char *old = std::getenv(name)) {
        // Copied before setenv runs, since that may invalidate the pointer getenv returned.
        old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
    // A variable that was set but empty is restored as empty; one that was not set is removed
    // again.
    if (old_) {
        ::setenv(name_, old_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

namespace {

std::string withoutLinkOrderCheck()
{
    const char *options = std::getenv("ASAN_OPTIONS");
    // The caller's options are kept and the new one follows them. It turns off the sanitizer's
    // demand that its runtime be loaded first, which a preloaded library would break.
    return std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0";
}

} // namespace

// Acts on programs started while the object lives, because spawn::start copies the environment at
// each start. Both variables return to their former state when it goes.
ScopedPreload::ScopedPreload(const std::string &library)
    : preload_("LD_PRELOAD", library), sanitizerOptions_("ASAN_OPTIONS", withoutLinkOrderCheck())
{
}

} // namespace testing_support
