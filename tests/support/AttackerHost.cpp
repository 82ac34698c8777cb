#include "AttackerHost.hpp"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Loopback.hpp"
#include "Protocol.hpp"
#include "Wire.hpp"

namespace attack {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMostOddities = 8;
// No wait of the attacker's own lasts longer.
constexpr auto kWait = 10s;

void setTimeouts(int fd)
{
    struct timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWait).count();
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Exactly `count` bytes, or fewer at the end of the stream, a reset or the
// wait's end.
std::string receive(int fd, std::size_t count)
{
    std::string in;
    char buffer[1024];
    while (in.size() < count) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - in.size()), 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
    return in;
}

std::string intField(std::int32_t value)
{
    unsigned char field[proto::kIntFieldSize];
    wire::encodeInt32(value, field);
    return {reinterpret_cast<const char *>(field), sizeof field};
}

void closeWithReset(int fd)
{
    const struct linger reset{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    (void)::close(fd);
}

} // namespace

HostAttacker::HostAttacker(HostArrangement arrangement) : a_(std::move(arrangement))
{
    thread_ = std::thread([this] { run(); });
}

HostAttacker::~HostAttacker() { leave(); }

HostReport HostAttacker::report() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return report_;
}

void HostAttacker::leave()
{
    leaving_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void HostAttacker::odd(const std::string &what)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    ++report_.odd;
    if (report_.oddities.size() < kMostOddities) {
        report_.oddities.push_back(what);
    }
}

// A connection from the source, and the first answer: the greeting, or what
// a refused connection gets before its end. -1 when no connection was made.
int HostAttacker::open(std::size_t source, std::string &answer)
{
    struct sockaddr_storage from{};
    struct sockaddr_storage to{};
    socklen_t fromLength = 0;
    socklen_t toLength = 0;
    if (!loopback::socketAddress(a_.sources[source], 0, from, fromLength) ||
        !loopback::socketAddress(a_.target, proto::kPort, to, toLength)) {
        odd("not an address: " + a_.sources[source] + " or " + a_.target);
        return -1;
    }
    const int fd = ::socket(from.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        odd(std::string{"socket: "} + std::strerror(errno));
        return -1;
    }
    if (::bind(fd, reinterpret_cast<const struct sockaddr *>(&from), fromLength) < 0) {
        odd(std::string{"bind: "} + std::strerror(errno));
        (void)::close(fd);
        return -1;
    }
    const int error = loopback::connectByDeadline(fd, to, toLength, Clock::now() + kWait);
    if (error != 0) {
        odd(std::string{"connect: "} + std::strerror(error));
        (void)::close(fd);
        return -1;
    }
    setTimeouts(fd);
    answer = receive(fd, proto::kGreeting.size());
    return fd;
}

void HostAttacker::hold()
{
    for (int i = 0; i < a_.holders && !leaving_; ++i) {
        const std::size_t source = static_cast<std::size_t>(i) % a_.sources.size();
        std::string answer;
        const int fd = open(source, answer);
        if (fd < 0) {
            continue;
        }
        if (answer == proto::kGreeting) {
            Held held;
            held.fd = fd;
            held.source = source;
            held.flooder = static_cast<int>(held_.size()) < a_.flooders;
            held.nextLine = Clock::now();
            held_.push_back(held);
            const std::lock_guard<std::mutex> lock(mutex_);
            ++report_.greeted;
            continue;
        }
        answer += receive(fd, 256);
        (void)::close(fd);
        if (answer == std::string{"Server busy: too many connections, try again later.\n"}) {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++report_.busy;
        } else {
            odd("an answer that is neither the greeting nor the busy line: " + answer);
        }
    }
}

// One upload whose checksum does not match its size, lock-step as the
// client sends it; false when the connection ended (the server ends it after
// its refusals) or answered otherwise.
bool HostAttacker::refusedUpload(Held &held)
{
    const std::int32_t size = 1234;
    std::string request{proto::kSendMetadata};
    request += "loop.jpg";
    request += '\0';
    const std::string steps[] = {request, intField(size), intField(11), std::string{proto::kTrigger}};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!loopback::sendAll(held.fd, steps[i].data(), steps[i].size())) {
            return false;
        }
        const std::size_t expected = i < 3 ? proto::kReceiptSize : proto::kRst.size();
        const std::string reply = receive(held.fd, expected);
        if (reply.size() != expected) {
            return false;
        }
        if (i == 3) {
            if (reply != proto::kRst) {
                odd("a refused upload answered " + reply);
                return false;
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            ++report_.refusedUploads;
        }
    }
    return true;
}

void HostAttacker::resetOne(std::size_t source)
{
    std::string answer;
    const int fd = open(source, answer);
    if (fd < 0) {
        return;
    }
    closeWithReset(fd);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++report_.resets;
}

void HostAttacker::floodRound()
{
    const auto now = Clock::now();
    for (Held &held : held_) {
        if (leaving_) {
            return;
        }
        if (held.flooder) {
            if (held.fd >= 0 && refusedUpload(held)) {
                continue;
            }
            // Ended for its refusals: its place is taken again.
            if (held.fd >= 0) {
                (void)::close(held.fd);
                held.fd = -1;
                const std::lock_guard<std::mutex> lock(mutex_);
                ++report_.endedForRefusals;
            }
            std::string answer;
            const int fd = open(held.source, answer);
            if (fd >= 0 && answer == proto::kGreeting) {
                held.fd = fd;
            } else if (fd >= 0) {
                (void)::close(fd);
            }
            continue;
        }
        if (held.fd >= 0 && now >= held.nextLine) {
            held.nextLine = now + a_.lineEvery;
            const std::string line = "still here\n";
            const std::string reply = loopback::sendAll(held.fd, line.data(), line.size())
                                          ? receive(held.fd, proto::kUnknownCommandReply.size())
                                          : std::string{};
            if (reply != proto::kUnknownCommandReply) {
                odd("a held connection answered its line with: " + reply);
                (void)::close(held.fd);
                held.fd = -1;
            }
        }
    }
    for (int i = 0; i < a_.resetsPerRound && !leaving_; ++i) {
        resetOne(static_cast<std::size_t>(i) % a_.sources.size());
    }
}

void HostAttacker::run()
{
    hold();
    // Every held connection has said its first line before the flood starts.
    floodRound();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        report_.established = true;
    }
    while (!leaving_) {
        floodRound();
        std::this_thread::sleep_for(2ms);
    }
    for (std::size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].fd < 0) {
            continue;
        }
        if (i % 2 == 0) {
            closeWithReset(held_[i].fd);
        } else {
            (void)::close(held_[i].fd);
        }
        held_[i].fd = -1;
    }
}

} // namespace attack
