#include "log/LogWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/SourceBlock.hpp"
#include "log/LogBudget.hpp"
#include "log/LogText.hpp"

namespace server {
namespace {

// The longest wait for a log that takes nothing: then the writer leaves
// lines out, counting them, until it takes again.
constexpr int kOutputWaitMilliseconds = 5;
// How often the writer looks for summaries that are due.
constexpr std::chrono::milliseconds kSweepInterval{500};
// Messages read from one socket before the others get their turn.
constexpr int kMessagesPerTurn = 64;

SourceBlock takeBlock(const char *bytes)
{
    SourceBlock block;
    std::memcpy(block.address, bytes, sizeof block.address);
    block.prefixLength = static_cast<unsigned char>(bytes[16]);
    return block;
}

struct Output {
    int fd = -1;
    bool socket = false;
    bool regularFile = false;  // always takes a write: no poll first
    bool blocked = false;      // the log took nothing within the wait
    bool cutLine = false;      // a line was left half written
    bool atLineStart = true;
    std::uint64_t lost = 0;    // lines left out since it last took one
};

struct Input {
    int fd = -1;
    Output *output = nullptr;
    bool serving = false; // serving processes' lines (else the listener's)
    bool open = true;
    bool drained = false; // its last read found nothing more
    // Where a serving process that has not yet said whose it is said it:
    // it says so once, on its standard output, before its first line on
    // either stream.
    Input *tagsFrom = nullptr;
};

struct Writer {
    bool timestamps = false;
    Output out;
    Output err;
    LogBudget budget;
    std::unordered_map<pid_t, SourceBlock> serving;
    // Serving processes the listener saw end. Their last lines may still
    // wait in the serving sockets, sent before the end was: each is
    // forgotten only once those sockets have been read empty after it.
    std::vector<pid_t> ended;
    std::vector<pid_t> endedBeforeThisTurn;
    LogClock::time_point nextSweep{};
};

void forgetEnded(std::vector<pid_t> &list, pid_t pid)
{
    list.erase(std::remove(list.begin(), list.end(), pid), list.end());
}

bool isSocket(int fd)
{
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool isRegularFile(int fd)
{
    struct stat st{};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool waitWritable(int fd, int milliseconds)
{
    struct pollfd p{fd, POLLOUT, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, milliseconds);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Writes `bytes` within the output's short wait; false when the log did not
// take all of it.
bool writeWithin(Output &output, std::string_view bytes)
{
    const auto deadline = LogClock::now() + std::chrono::milliseconds{kOutputWaitMilliseconds};
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LogClock::now());
        const int wait = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        ssize_t n = -1;
        if (output.socket) {
            n = ::send(output.fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (output.regularFile || waitWritable(output.fd, wait)) {
            // The writer is the only process that writes here, so a pipe
            // that polls writable takes a line of up to PIPE_BUF at once.
            n = ::write(output.fd, bytes.data() + done, bytes.size() - done);
        } else {
            errno = EAGAIN;
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait > 0 && output.socket &&
            waitWritable(output.fd, wait)) {
            continue;
        }
        output.blocked = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        output.cutLine = done > 0;
        return false;
    }
    output.atLineStart = !bytes.empty() && bytes.back() == '\n';
    return true;
}

void emit(Output &output, std::string_view bytes)
{
    if (output.blocked || !writeWithin(output, bytes)) {
        ++output.lost;
    }
}

// The log takes lines again: first it hears how many it missed.
void resume(Writer &writer, Output &output)
{
    output.blocked = false;
    std::string notice = output.cutLine ? "\n" : "";
    if (writer.timestamps) {
        struct timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        notice += logTimestamp(now.tv_sec, now.tv_nsec);
    }
    notice += "server: the log could not take " + withThousands(output.lost) + " lines\n";
    if (writeWithin(output, notice)) {
        output.lost = 0;
        output.cutLine = false;
    }
}

// The line as it is written: stamped when asked, and cut to what reaches a
// pipe in one piece.
std::string prepared(const Writer &writer, const Output &output, std::string_view line)
{
    std::string text;
    if (writer.timestamps && output.atLineStart) {
        struct timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        text = logTimestamp(now.tv_sec, now.tv_nsec);
    }
    if (text.size() + line.size() > kMaxLogLine) {
        const bool ended = line.back() == '\n';
        line = line.substr(0, kMaxLogLine - text.size() - kCutMark.size() - 1);
        text += line;
        text += kCutMark;
        if (ended) {
            text += '\n';
        }
        return text;
    }
    text += line;
    return text;
}

void writeLines(Writer &writer, Output &output, const SourceBlock *block, std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::size_t length = end == std::string_view::npos ? bytes.size() : end + 1;
        const std::string_view line = bytes.substr(0, length);
        bytes.remove_prefix(length);
        const std::string text = prepared(writer, output, line);
        if (block != nullptr &&
            admitLine(writer.budget, *block, kindOfLine(line), text.size(), LogClock::now()) !=
                LineVerdict::Write) {
            continue;
        }
        emit(output, text);
    }
}

void takeInput(Writer &writer, Input &input);

// The block of the serving process `sender`, or nullptr. A process not yet
// known said whose it is on the other socket before this line, perhaps
// behind other processes' lines: that socket is read up to its word, or
// until it is empty (a bounded number of turns).
const SourceBlock *servingBlock(Writer &writer, const Input &input, pid_t sender)
{
    auto found = writer.serving.find(sender);
    Input *other = input.tagsFrom;
    for (int turn = 0; found == writer.serving.end() && other != nullptr && other->open && turn < kMessagesPerTurn;
         ++turn) {
        other->drained = false;
        takeInput(writer, *other);
        found = writer.serving.find(sender);
        if (other->drained) {
            break;
        }
    }
    return found == writer.serving.end() ? nullptr : &found->second;
}

void takeMessage(Writer &writer, const Input &input, pid_t sender, std::string_view message)
{
    if (message.size() >= kLogTagSize && message.substr(0, sizeof kLogTagStart) ==
                                          std::string_view(kLogTagStart, sizeof kLogTagStart)) {
        const char tag = message[sizeof kLogTagStart];
        message.remove_prefix(kLogTagSize);
        if (tag == kLogLineTag && !input.serving && message.size() >= kLogBlockSize) {
            const SourceBlock block = takeBlock(message.data());
            writeLines(writer, *input.output, &block, message.substr(kLogBlockSize));
        } else if (tag == kLogServingTag && input.serving && message.size() >= kLogBlockSize) {
            // A process id used again: the new process is not the one that ended.
            forgetEnded(writer.ended, sender);
            forgetEnded(writer.endedBeforeThisTurn, sender);
            writer.serving[sender] = takeBlock(message.data());
        } else if (tag == kLogEndedTag && !input.serving && message.size() >= sizeof(pid_t)) {
            pid_t pid = 0;
            std::memcpy(&pid, message.data(), sizeof pid);
            writer.ended.push_back(pid);
        }
        return;
    }
    writeLines(writer, *input.output, input.serving ? servingBlock(writer, input, sender) : nullptr, message);
}

// Reads what one socket has, a turn's worth; marks it closed at its end.
void takeInput(Writer &writer, Input &input)
{
    char buffer[2 * kMaxLogLine];
    for (int i = 0; i < kMessagesPerTurn; ++i) {
        struct iovec iov{buffer, sizeof buffer};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))] = {};
        struct msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Looked at first and taken off only once written, so that a
        // process that sees its socket empty knows its lines are in the log.
        const ssize_t n = ::recvmsg(input.fd, &msg, MSG_DONTWAIT | MSG_PEEK);
        if (n == 0) {
            input.open = false;
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                input.open = false;
            }
            input.drained = errno == EAGAIN || errno == EWOULDBLOCK;
            return;
        }
        pid_t sender = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
                struct ucred cred{};
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                sender = cred.pid;
            }
        }
        const std::size_t length = std::min(static_cast<std::size_t>(n), sizeof buffer);
        takeMessage(writer, input, sender, {buffer, length});
        char taken = 0;
        (void)::recv(input.fd, &taken, sizeof taken, MSG_DONTWAIT);
    }
}

// After a turn: the serving processes that ended before it and whose lines
// have all been read since are forgotten.
void forgetServingThatEnded(Writer &writer, const std::vector<Input> &inputs)
{
    const bool servingRead = std::all_of(inputs.begin(), inputs.end(), [](const Input &input) {
        return !input.serving || !input.open || input.drained;
    });
    if (servingRead) {
        for (const pid_t pid : writer.endedBeforeThisTurn) {
            writer.serving.erase(pid);
        }
        writer.endedBeforeThisTurn.clear();
    }
    writer.endedBeforeThisTurn.insert(writer.endedBeforeThisTurn.end(), writer.ended.begin(), writer.ended.end());
    writer.ended.clear();
}

void tellDueLines(Writer &writer, bool final)
{
    const LogClock::time_point now = LogClock::now();
    if (!final && now < writer.nextSweep) {
        return;
    }
    writer.nextSweep = now + kSweepInterval;
    for (const std::string &line : dueLines(writer.budget, now, final)) {
        emit(writer.out, prepared(writer, writer.out, line));
    }
}

int millisecondsToSweep(const Writer &writer)
{
    if (writer.budget.blocks.empty()) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(writer.nextSweep - LogClock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kSweepInterval.count()));
}

[[noreturn]] void runWriter(Writer &writer, std::vector<Input> &inputs)
{
    for (;;) {
        std::vector<struct pollfd> watched;
        std::vector<Input *> readers;
        for (Input &input : inputs) {
            if (input.open) {
                watched.push_back({input.fd, POLLIN, 0});
                readers.push_back(&input);
            }
        }
        if (readers.empty()) {
            tellDueLines(writer, true);
            std::_Exit(0);
        }
        Output *outputs[] = {&writer.out, &writer.err};
        for (Output *output : outputs) {
            if (output->blocked) {
                watched.push_back({output->fd, POLLOUT, 0});
            }
        }
        if (::poll(watched.data(), watched.size(), millisecondsToSweep(writer)) < 0 && errno != EINTR) {
            std::_Exit(1);
        }
        for (std::size_t i = readers.size(); i < watched.size(); ++i) {
            if (watched[i].revents != 0) {
                resume(writer, watched[i].fd == writer.out.fd ? writer.out : writer.err);
            }
        }
        for (std::size_t i = 0; i < readers.size(); ++i) {
            // Nothing to read when it polled: it was empty then.
            readers[i]->drained = true;
            if (watched[i].revents != 0) {
                readers[i]->drained = false;
                takeInput(writer, *readers[i]);
            }
        }
        forgetServingThatEnded(writer, inputs);
        tellDueLines(writer, false);
    }
}

// The writer holds nothing of the server's but its own sockets and the
// log: not the port (which would stay bound after the listener ended), nor
// the ends the others write to (which would keep it waiting for ever).
void keepOnly(std::vector<int> &fds)
{
    // Above every number they are moved to, so that no move overwrites one.
    constexpr int kAboveTheKept = 16;
    std::vector<int> moved;
    moved.reserve(fds.size());
    for (const int fd : fds) {
        moved.push_back(::fcntl(fd, F_DUPFD, kAboveTheKept));
    }
    int next = STDERR_FILENO + 1;
    for (std::size_t i = 0; i < fds.size(); ++i, ++next) {
        fds[i] = ::dup2(moved[i], next);
    }
    if (::close_range(static_cast<unsigned>(next), ~0U, 0) < 0) {
        for (int fd = next; fd < 65536; ++fd) {
            (void)::close(fd);
        }
    }
}

[[noreturn]] void becomeWriter(bool timestamps, int (&reads)[4])
{
    // An interrupt from the terminal ends the listener and its sessions;
    // the writer tells their last lines and ends after them.
    (void)::signal(SIGINT, SIG_IGN);
    // Told apart from the serving processes in a list of processes.
    (void)::prctl(PR_SET_NAME, "imgxfer-log", 0, 0, 0);
    std::vector<int> fds(std::begin(reads), std::end(reads));
    keepOnly(fds);
    Writer writer;
    writer.timestamps = timestamps;
    writer.out.fd = STDOUT_FILENO;
    writer.out.socket = isSocket(STDOUT_FILENO);
    writer.err.fd = STDERR_FILENO;
    writer.err.socket = isSocket(STDERR_FILENO);
    writer.out.regularFile = isRegularFile(STDOUT_FILENO);
    writer.err.regularFile = isRegularFile(STDERR_FILENO);
    // The serving processes' lines first: a serving process says whose it
    // is before the listener can say it ended.
    std::vector<Input> inputs = {
        {fds[0], &writer.out, true, true},
        {fds[1], &writer.err, true, true},
        {fds[2], &writer.out, false, true},
        {fds[3], &writer.err, false, true},
    };
    inputs[1].tagsFrom = &inputs[0];
    runWriter(writer, inputs);
}

} // namespace

void becomeLogWriter(bool timestamps, int (&reads)[4]) { becomeWriter(timestamps, reads); }

} // namespace server
