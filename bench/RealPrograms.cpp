#include "RealPrograms.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "Loopback.hpp"
#include "Measures.hpp"
#include "Spawn.hpp"

namespace bench {
namespace {

constexpr std::string_view kSuccessLine = "Image transmittion ended up successfully!";
// How long a server may take to start listening, and a stopped one to end.
constexpr auto kStartWait = 10s;
constexpr auto kStopWait = 3s;
// Serving processes end with their connections; this is their grace.
constexpr auto kServingEndWait = 5s;
// The client's console output is read in pieces of this size; any will do.
constexpr std::size_t kConsoleRead = 4096;

// Reaps the child if it has ended and drops its status, so a crash counts like a normal end.
// ECHILD means an earlier call already reaped it. The child is checked before the clock, so a
// deadline of now makes this a check without waiting.
bool waitExit(pid_t pid, Clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// The first check keeps signals away from a PID that was already reaped and may have been reused.
// SIGTERM gets 3 s to work, then SIGKILL up to 3 s more.
void stopProcess(pid_t pid)
{
    if (!waitExit(pid, Clock::now())) {
        (void)::kill(pid, SIGTERM);
        if (!waitExit(pid, Clock::now() + kStopWait)) {
            (void)::kill(pid, SIGKILL);
            (void)waitExit(pid, Clock::now() + kStopWait);
        }
    }
}

std::string numberReceipt(std::int32_t value)
{
    char text[proto::kReceiptSize];
    (void)std::snprintf(text, sizeof text, proto::kNumberReceiptFormat, static_cast<int>(value));
    return text;
}

void expectReceipt(int fd, Clock::time_point deadline, const std::string &expected)
{
    char receipt[proto::kReceiptSize];
    receiveExactly(fd, receipt, sizeof receipt, deadline, "a receipt");
    // The text ends at the first NUL, or at the end of the field if there is none; bytes after the
    // NUL are not compared.
    if (std::string_view(receipt, strnlen(receipt, sizeof receipt)) != expected) {
        throw DataError("unexpected receipt, expected \"" + expected + "\"");
    }
}

void sendIntField(int fd, std::int32_t value)
{
    unsigned char field[proto::kIntFieldSize];
    wire::encodeInt32(value, field);
    sendAll(fd, field, sizeof field);
}

} // namespace

ServerProcess::ServerProcess(const std::vector<std::string> &argv, std::uint16_t port,
                             const std::string &workDir, const std::string &logDir)
{
    const std::string name = argv.front().substr(argv.front().rfind('/') + 1);
    // A freshly linked program's pages wait in the page cache to be written
    // back, and until then /proc counts them among a process's own dirty
    // pages: write them back first so the memory figures hold still.
    const wire::Fd program{::open(argv.front().c_str(), O_RDONLY | O_CLOEXEC)};
    if (!program.valid() || ::fsync(program.get()) < 0) {
        failSystem("write back " + argv.front());
    }
    const std::string outPath = logDir + "/" + name + ".out";
    const std::string errPath = logDir + "/" + name + ".err";
    const wire::Fd devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    // A log directory of "/dev/null": the log is off, as a server whose
    // output nobody keeps has it.
    const bool off = logDir == "/dev/null";
    const wire::Fd out{off ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                           : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    const wire::Fd err{off ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                           : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (!devNull.valid() || !out.valid() || !err.valid()) {
        failSystem("open the log files of " + name);
    }
    pid_ = spawn::start(argv, workDir, {devNull.get(), out.get(), err.get()});
    const auto deadline = Clock::now() + kStartWait;
    while (!listening(port)) {
        if (waitExit(pid_, Clock::now()) || Clock::now() >= deadline) {
            throw std::runtime_error(name + " did not start listening; see " + errPath);
        }
        std::this_thread::sleep_for(1ms);
    }
}

ServerProcess::~ServerProcess()
{
    // The children are looked up through pid_, so this has to come before the listener is stopped:
    // orphans get another parent.
    const auto deadline = Clock::now() + kServingEndWait;
    while (!livingChildren(pid_).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    stopProcess(pid_);
}

ClientProcess::ClientProcess(const std::string &binary, const std::string &cwd, Clock::time_point deadline)
    : ClientProcess(std::vector<std::string>{binary, "localhost"}, cwd, deadline)
{
}

ClientProcess::ClientProcess(const std::vector<std::string> &argv, const std::string &cwd, Clock::time_point deadline)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) < 0) {
        failSystem("pipe");
    }
    if (::pipe2(out, O_CLOEXEC) < 0) {
        (void)::close(in[0]);
        (void)::close(in[1]);
        failSystem("pipe");
    }
    stdin_ = in[1];
    stdout_ = out[0];
    pid_ = spawn::start(argv, cwd, {in[0], out[1], out[1]});
    (void)::close(in[0]);
    (void)::close(out[1]);
    waitFor("Use 'shutdown' to close client and server", deadline);
}

ClientProcess::~ClientProcess()
{
    if (stdin_ >= 0) {
        (void)::close(stdin_);
    }
    stopProcess(pid_);
    (void)::close(stdout_);
}

double ClientProcess::upload(const std::string &file, const std::string &name, Clock::time_point deadline)
{
    const auto start = Clock::now();
    write("image " + file + "\n");
    waitFor("Enter name: ", deadline);
    write(name + "\n");
    waitFor(kSuccessLine, deadline);
    return secondsSince(start);
}

void ClientProcess::finish()
{
    (void)::close(stdin_);
    // Set before anything can throw, so the destructor does not close the same number again. No
    // upload can follow.
    stdin_ = -1;
    if (!waitExit(pid_, Clock::now() + kStopWait)) {
        throw std::runtime_error("client did not end at the end of its input");
    }
}

void ClientProcess::write(std::string_view text)
{
    if (wire::writeAll(stdin_, text.data(), text.size()) < 0) {
        failSystem("write to the client");
    }
}

void ClientProcess::waitFor(std::string_view text, Clock::time_point deadline)
{
    for (;;) {
        // Searches everything since the last match, not just the newest piece, so text split
        // between reads is found: "Enter na" and then "me: " match on the second pass. It looks
        // before polling because an earlier read may already have brought the text.
        const std::size_t at = output_.find(text, scanned_);
        if (at != std::string::npos) {
            scanned_ = at + text.size();
            return;
        }
        if (!loopback::waitFor(stdout_, POLLIN, deadline)) {
            throw DataError("client did not print \"" + std::string(text) + "\"; it printed:\n" +
                            output_.substr(scanned_));
        }
        char buf[kConsoleRead];
        const ssize_t n = wire::readOnce(stdout_, buf, sizeof buf);
        if (n <= 0) {
            throw DataError("client ended before printing \"" + std::string(text) + "\"; it printed:\n" +
                            output_.substr(scanned_));
        }
        output_.append(buf, static_cast<std::size_t>(n));
    }
}

void expectAck(int fd, Clock::time_point deadline, const char *what)
{
    char verdict[3];
    receiveExactly(fd, verdict, sizeof verdict, deadline, what);
    if (std::string_view(verdict, sizeof verdict) != proto::kAck) {
        throw DataError(std::string(what) + " was \"" + std::string(verdict, sizeof verdict) +
                        "\", not \"ACK\"");
    }
}

namespace {

// The metadata exchange up to the first "ACK".
void sendMetadata(int fd, const std::string &name, std::int32_t size, Clock::time_point deadline)
{
    // The command word and the name go back to back, as the client sends them.
    sendAll(fd, proto::kSendMetadata);
    sendAll(fd, name.c_str(), name.size() + 1);
    // snprintf cuts a long name to the receipt's size, so the expected text is cut as well.
    char nameReceipt[proto::kReceiptSize];
    (void)std::snprintf(nameReceipt, sizeof nameReceipt, proto::kNameReceiptFormat, name.c_str());
    expectReceipt(fd, deadline, nameReceipt);
    sendIntField(fd, size);
    expectReceipt(fd, deadline, numberReceipt(size));
    // Computed from the size alone; the file's bytes play no part.
    const std::int32_t checksum = calcChecksum(size);
    sendIntField(fd, checksum);
    expectReceipt(fd, deadline, numberReceipt(checksum));
    sendAll(fd, proto::kTrigger);
    expectAck(fd, deadline, "the verdict on the metadata");
}

} // namespace

// The connection stays open and remains the caller's. The size announced is the one at opening,
// while the loop sends up to the end of the file, so the file must not change meanwhile, and its
// size must fit a signed 32-bit field.
double lockStepUploadFromFile(int fd, const std::string &name, const std::string &path, Clock::time_point deadline)
{
    const auto start = Clock::now();
    const wire::Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    if (!file.valid() || ::fstat(file.get(), &st) < 0) {
        failSystem("open " + path);
    }
    sendMetadata(fd, name, static_cast<std::int32_t>(st.st_size), deadline);
    std::vector<char> chunk(kChunk);
    for (;;) {
        const ssize_t n = wire::readOnce(file.get(), chunk.data(), chunk.size());
        if (n < 0) {
            failSystem("read " + path);
        }
        if (n == 0) {
            break;
        }
        sendAll(fd, chunk.data(), static_cast<std::size_t>(n));
    }
    expectAck(fd, deadline, "the verdict on the data");
    return secondsSince(start);
}

// Times count from `start`, not from the previous step: greeted 0.002 and accepted 0.005 mean the
// metadata took 0.003 s. The deadline runs from `start` too.
UploadTimes rawUpload(const std::string &name, const std::vector<char> &bytes, Clock::time_point start,
                      Sender sender, wire::Fd *keep, std::size_t sendUpTo)
{
    UploadTimes times;
    const auto deadline = start + kTransferDeadline;
    wire::Fd sock = connectAndGreet(kServerPort, deadline, times.connects, sender);
    times.greeted = secondsSince(start);

    sendMetadata(sock.get(), name, static_cast<std::int32_t>(bytes.size()), deadline);
    times.accepted = secondsSince(start);

    sendChunked(sock.get(), bytes.data(), std::min(sendUpTo, bytes.size()));
    times.sent = secondsSince(start);
    // With 10 bytes and sendUpTo 4, four bytes go, stored stays 0, and the caller sends the other
    // six and calls expectAck; `keep` must not be null then. If sendUpTo equals the size, the
    // verdict is read here.
    if (sendUpTo < bytes.size()) {
        *keep = std::move(sock);
        return times;
    }
    expectAck(sock.get(), deadline, "the verdict on the data");
    times.stored = secondsSince(start);
    if (keep != nullptr) {
        *keep = std::move(sock);
    }
    return times;
}

} // namespace bench
