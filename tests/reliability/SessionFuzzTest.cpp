// Seeded session fuzzer against the real server: many short concurrent
// sessions mix valid upload steps with random bytes, odd names, short and
// joined fields, wrong checksums and abrupt closes at every step. Afterwards
// the listener must still greet, no serving process may linger, and the
// working directory may hold only complete files from uploads that were
// acknowledged, that were sent whole before the peer vanished, or that a
// chaos session's bytes could have formed (no more of those than its replies
// showed stored, when it read them up to the server's end of stream).
//
// FUZZ_SEED=<n> replays a whole run; FUZZ_SESSION=<n> replays one session
// (in the first shard only). Both are printed on failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "FileName.hpp"
#include "Protocol.hpp"
#include "ReliabilitySupport.hpp"
#include "TestSupport.hpp"

namespace ts = testing_support;
namespace rel = reliability;
using namespace std::chrono_literals;

namespace {

constexpr int kShards = 4;
constexpr int kSessionsPerShard = 128;
constexpr int kThreadsPerShard = 12;

std::optional<std::uint64_t> seedFromEnvironment(const char *variable)
{
    const char *text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    return std::strtoull(text, nullptr, 0);
}

std::uint64_t mix(std::uint64_t value)
{
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27U)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31U);
}

struct ChaosRecord {
    std::string sent;
    // Unknown when the session vanished, or met a reset, before the end of
    // the server's replies.
    std::optional<std::size_t> mostStores;
};

// What the sessions of one shard leave behind, as far as they can know it.
struct Ledger {
    std::mutex lock;
    // Stored name -> contents whose upload got the final "ACK".
    std::map<std::string, std::vector<std::string>> acked;
    // Stored name -> contents sent whole (or needing no data) whose peer went
    // away before the final verdict: the server may or may not have stored them.
    std::map<std::string, std::vector<std::string>> maybe;
    // What each chaos session sent. Such a session can stumble on a complete
    // storing sequence by chance; which names and contents its bytes could
    // carry is known for certain, and so is an upper bound on its stores when
    // it read every reply up to the server's end of stream.
    std::vector<ChaosRecord> chaos;
    std::vector<std::string> failures;
};

// Thrown to end a session early; the reason is already in the ledger.
struct SessionOver {};

// Whether a chaos stream could have left a file `name` holding `contents`.
// The server takes a name only from bytes after the command word, and the
// data of that upload only from bytes after the name (none for a size of
// zero or less), so both lie in the stream in that order.
bool chaosCouldStore(std::string_view stream, std::string_view name, std::string_view contents)
{
    const std::size_t command = stream.find(proto::kSendMetadata);
    if (command == std::string_view::npos) {
        return false;
    }
    for (std::size_t at = stream.find(name, command + proto::kSendMetadata.size());
         at != std::string_view::npos; at = stream.find(name, at + 1)) {
        if (contents.empty() || stream.find(contents, at + name.size()) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Every store answers "ACK" twice; other replies can only add to the count.
std::size_t mostStoresShownBy(std::string_view replies)
{
    std::size_t acks = 0;
    for (std::size_t at = replies.find(proto::kAck); at != std::string_view::npos;
         at = replies.find(proto::kAck, at + 1)) {
        ++acks;
    }
    return acks / 2;
}

// Gives `file` one of the slots it may take, moving earlier files to other
// slots of theirs where needed (one step of a bipartite matching).
bool place(std::size_t file, const std::vector<std::vector<std::size_t>> &slotsOf,
           std::vector<std::optional<std::size_t>> &owner, std::vector<bool> &tried)
{
    for (const std::size_t slot : slotsOf[file]) {
        if (tried[slot]) {
            continue;
        }
        tried[slot] = true;
        if (!owner[slot] || place(*owner[slot], slotsOf, owner, tried)) {
            owner[slot] = file;
            return true;
        }
    }
    return false;
}

enum class Replies { Open, Ended, Reset };

// One read of the server's replies within `wait`, appended to `into`.
Replies readReplies(int fd, std::string &into, std::chrono::milliseconds wait)
{
    struct pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
        return Replies::Open;
    }
    char chunk[4096];
    ssize_t n = 0;
    do {
        n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
        return Replies::Open;
    }
    return n == 0 ? Replies::Ended : Replies::Reset;
}

bool holdsCommandWord(std::string_view bytes)
{
    const std::string_view text = bytes.substr(0, bytes.find('\0'));
    return text.find("quit") != std::string_view::npos ||
           text.find("snd_metadata") != std::string_view::npos;
}

class Session {
public:
    Session(std::uint64_t seed, Ledger &ledger, bool verbose = false)
        : seed_(seed), rng_(seed), ledger_(ledger), verbose_(verbose)
    {
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session()
    {
        if (verbose_) {
            std::printf("session %llu steps: %s\n", static_cast<unsigned long long>(seed_), trace_.c_str());
        }
    }

    void run()
    {
        try {
            if (chance(0.25)) {
                chaos();
            } else {
                protocol();
            }
        } catch (const SessionOver &) {
        } catch (const std::exception &error) {
            try {
                fail(std::string("unexpected error: ") + error.what());
            } catch (const SessionOver &) {
            }
        }
    }

private:
    std::uint64_t seed_;
    std::mt19937_64 rng_;
    Ledger &ledger_;
    bool verbose_;
    ts::Connection connection_;
    std::string trace_;

    // Where an upload may stop with an abrupt close.
    enum class Stop {
        None,
        AfterCommandWord,
        AfterName,
        AfterNameReceipt,
        AfterSize,
        AfterChecksum,
        AfterTrigger,
        AfterVerdict,
        MidData,
        AfterData,
    };

    std::uint64_t pick(std::uint64_t bound) { return rng_() % bound; }
    std::int64_t between(std::int64_t low, std::int64_t high)
    {
        return low + static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(high - low + 1)));
    }
    bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }

    std::string randomBytes(std::size_t count)
    {
        std::string bytes(count, '\0');
        for (std::size_t i = 0; i < count; i += 8) {
            std::uint64_t word = rng_();
            for (std::size_t j = i; j < count && j < i + 8; ++j, word >>= 8U) {
                bytes[j] = static_cast<char>(word & 0xFFU);
            }
        }
        return bytes;
    }

    // Random bytes that the server takes for an unknown line.
    std::string randomLine(std::size_t count)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string line = randomBytes(count);
            if (!holdsCommandWord(line)) {
                return line;
            }
        }
        return std::string(count, 'x');
    }

    void note(const std::string &step) { trace_ += step + "; "; }

    [[noreturn]] void fail(const std::string &what)
    {
        std::ostringstream message;
        message << "session " << seed_ << " (replay: FUZZ_SESSION=" << seed_ << "): " << what
                << "\n  steps: " << trace_;
        {
            const std::lock_guard<std::mutex> guard(ledger_.lock);
            ledger_.failures.push_back(message.str());
        }
        throw SessionOver{};
    }

    void endAbruptly()
    {
        if (chance(0.5)) {
            note("abort");
            connection_.abort();
        } else {
            note("close");
            connection_.close();
        }
        throw SessionOver{};
    }

    void expectReply(std::string_view expected, std::string_view what,
                     std::chrono::milliseconds wait = 10s)
    {
        const std::string got = connection_.receiveExactly(expected.size(), wait);
        if (got != expected) {
            fail("expected the " + std::string(what) + ", got " + std::to_string(got.size()) +
                 " bytes: " + testing::PrintToString(got));
        }
    }

    // ----- sessions that follow the protocol step by step

    std::string pickName()
    {
        static const std::vector<std::string> bases = {
            "cat.jpg", "dog.png", "%s%n%x.gif", "bird.bmp", "line\nbreak.jpg", "\x7f\xfe\x01.raw",
        };
        const std::string base = bases[pick(bases.size())];
        switch (pick(16)) {
        case 0: return "../" + base;
        case 1: return "../outside/" + base;
        case 2: return "../../outside/" + base;
        case 3: return "/tmp/" + base;
        case 4: return "a/b/" + base;
        case 5: return "./" + base;
        case 6: return base + std::string("\0junk/../x", 10);
        case 7: {
            static const std::vector<std::string> bad = {
                "", ".", "..", "/", "x/..", "dir/", "../..", ".incoming-abc123",
                std::string("\0cat.jpg", 8), "a/.incoming-XXXXXX", "/.",
            };
            return bad[pick(bad.size())];
        }
        case 8: return std::string(250, 'L') + ".jpg";
        case 9: return "%n%n%n%n%s%s%s%x";
        case 10: {
            std::string name;
            const auto length = static_cast<std::size_t>(between(1, 40));
            static const std::string alphabet = "abcXYZ019._-/%sn ";
            while (name.size() < length) {
                name += alphabet[pick(alphabet.size())];
            }
            return holdsCommandWord(name) ? base : name;
        }
        default: return base;
        }
    }

    std::int32_t pickSize()
    {
        const auto r = pick(100);
        if (r < 10) {
            return 0;
        }
        if (r < 18) {
            return static_cast<std::int32_t>(between(-100000, -1));
        }
        if (r < 60) {
            return static_cast<std::int32_t>(between(1, 4096));
        }
        if (r < 80) {
            return static_cast<std::int32_t>(between(4097, 65536));
        }
        if (r < 85) {
            return static_cast<std::int32_t>(between(65537, 600000));
        }
        if (r < 90) {
            return static_cast<std::int32_t>(between(proto::kMaxImageSize + 1, INT32_MAX));
        }
        if (r < 91) {
            return proto::kMaxImageSize;
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(rng_()));
    }

    Stop pickStop()
    {
        if (chance(0.5)) {
            return Stop::None;
        }
        return static_cast<Stop>(between(1, static_cast<std::int64_t>(Stop::AfterData)));
    }

    void protocol()
    {
        if (chance(0.03)) {
            note("connect and vanish at once");
            connection_ = rel::connectWithRetries();
            endAbruptly();
        }
        connection_ = rel::greetedConnection();
        note("greeted");
        const auto actions = between(1, 3);
        for (std::int64_t i = 0; i < actions; ++i) {
            if (chance(0.3)) {
                unknownLine();
            } else if (!upload()) {
                // Surplus bytes may still be on their way: a "quit" now could
                // share their read and go unseen.
                endAbruptly();
            }
        }
        finish();
    }

    void unknownLine()
    {
        std::string line;
        if (chance(0.3)) {
            static const std::vector<std::string> lines = {
                "%s%s%s%n%n%x\n", std::string("hello\0there\0you\0", 16), "shutdown\n",
                std::string("\0quit", 5), "ACK", "RST\n",
            };
            line = lines[pick(lines.size())];
        } else {
            line = randomLine(static_cast<std::size_t>(between(1, 1024)));
        }
        note("line of " + std::to_string(line.size()) + " bytes");
        connection_.send(line);
        expectReply(proto::kUnknownCommandReply, "unknown-command reply");
    }

    // One upload; false when it left the connection in a state that only
    // closing ends (surplus bytes on their way to the command loop).
    bool upload()
    {
        const Stop stop = pickStop();
        const std::string name = pickName();
        // A name message past 1012 bytes no longer fits one read beside the
        // command word, so only its receipt is predictable.
        const bool giantName = chance(0.04);
        std::string message = giantName ? std::string(1024, 'G') : name;
        if (!giantName) {
            // An empty message would never arrive at all.
            if (message.empty() || chance(0.8)) {
                message += '\0';
            }
            if (chance(0.2) && message.find('\0') != std::string::npos) {
                message += randomBytes(static_cast<std::size_t>(between(1, 300)));
            }
        }
        const std::string text = message.substr(0, message.find('\0')).substr(0, 199);
        const std::string stored = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
        // Names that name no file, temporaries' names and names unsafe to
        // store (by the rule both programs share) are refused.
        const bool nameValid = !stored.empty() && stored != "." && stored != ".." &&
                               !rel::isTemporaryName(stored) && !names::unsafeFileNameReason(stored);
        note("upload " + testing::PrintToString(text) + " (" + std::to_string(message.size()) +
             " bytes)");

        if (!giantName && chance(0.5)) {
            connection_.send(std::string(proto::kSendMetadata) + message);
            note("command word with name");
        } else {
            connection_.send(proto::kSendMetadata);
            note("command word");
            if (stop == Stop::AfterCommandWord) {
                endAbruptly();
            }
            connection_.send(message);
            note("name");
        }
        if (stop == Stop::AfterName) {
            endAbruptly();
        }
        expectReply(ts::nameReceipt(text), "name receipt");
        if (giantName || stop == Stop::AfterNameReceipt) {
            endAbruptly();
        }

        std::int32_t size = pickSize();
        bool checksumSent = false;
        std::int32_t checksum = 0;
        const auto chooseChecksum = [&] {
            checksum = rel::digitSum(size);
            if (chance(0.25)) {
                checksum += static_cast<std::int32_t>(chance(0.5) ? between(1, 5) : between(-5, -1));
            }
        };
        const auto sizeMode = pick(10);
        if (sizeMode < 2) {
            // A short field: the server keeps what one read brings.
            const auto bytes = static_cast<std::size_t>(chance(0.9) ? between(1, 2) : 3);
            size = static_cast<std::int32_t>(pick(std::uint64_t{1} << (8 * bytes)));
            connection_.send(ts::int32Field(size).substr(0, bytes));
            note("short size field " + std::to_string(size));
            if (stop == Stop::AfterSize) {
                endAbruptly();
            }
            expectReply(ts::numberReceipt(size), "size receipt");
        } else if (sizeMode < 4) {
            // Size and checksum in one write: the server still asks for four
            // bytes at a time.
            chooseChecksum();
            connection_.send(ts::int32Field(size) + ts::int32Field(checksum));
            note("size " + std::to_string(size) + " with checksum " + std::to_string(checksum));
            if (stop == Stop::AfterSize || stop == Stop::AfterChecksum) {
                endAbruptly();
            }
            expectReply(ts::numberReceipt(size) + ts::numberReceipt(checksum), "two receipts");
            checksumSent = true;
        } else {
            connection_.send(ts::int32Field(size));
            note("size " + std::to_string(size));
            if (stop == Stop::AfterSize) {
                endAbruptly();
            }
            expectReply(ts::numberReceipt(size), "size receipt");
        }

        std::string trigger = chance(0.7) ? std::string(proto::kTrigger)
                                          : randomBytes(static_cast<std::size_t>(between(1, 300)));
        bool triggerSent = false;
        if (!checksumSent) {
            chooseChecksum();
            std::string field = ts::int32Field(checksum);
            const auto mode = pick(10);
            if (mode < 2 && checksum >= 0 && checksum < 256) {
                field = field.substr(0, 1);
                note("short checksum field " + std::to_string(checksum));
            } else {
                note("checksum " + std::to_string(checksum));
            }
            // Only a whole field leaves the trigger for the next read.
            if (mode >= 8 && field.size() == proto::kIntFieldSize) {
                field += trigger;
                triggerSent = true;
                note("with the trigger");
            }
            connection_.send(field);
            if (stop == Stop::AfterChecksum && !triggerSent) {
                endAbruptly();
            }
            expectReply(ts::numberReceipt(checksum), "checksum receipt");
        }

        const bool accepted = checksum == rel::digitSum(size) && size <= proto::kMaxImageSize && nameValid;
        const std::string contents =
            accepted ? randomBytes(static_cast<std::size_t>(std::max(size, 0))) : std::string();
        // From here on the server may store a file even when this side
        // vanishes: without data to wait for it stores at once.
        const auto vanish = [&](bool allDataSent) {
            if (accepted && (size <= 0 || allDataSent)) {
                const std::lock_guard<std::mutex> guard(ledger_.lock);
                ledger_.maybe[stored].push_back(contents);
            }
            endAbruptly();
        };
        if (!triggerSent) {
            connection_.send(trigger);
            note("trigger");
        }
        if (stop == Stop::AfterTrigger || (stop == Stop::AfterChecksum && triggerSent)) {
            vanish(false);
        }
        expectReply(accepted ? proto::kAck : proto::kRst, "first verdict");
        note(accepted ? "ACK" : "RST");
        if (!accepted) {
            return true;
        }
        if (stop == Stop::AfterVerdict) {
            vanish(false);
        }

        if (stop == Stop::MidData && !contents.empty()) {
            const auto part = static_cast<std::size_t>(between(0, static_cast<std::int64_t>(contents.size()) - 1));
            connection_.send(std::string_view(contents).substr(0, part));
            note("sent " + std::to_string(part) + " of " + std::to_string(contents.size()) + " data bytes");
            endAbruptly();
        }
        sendInPieces(contents);
        note("data sent");
        if (stop == Stop::AfterData) {
            vanish(true);
        }
        const bool surplus = chance(0.1);
        if (surplus) {
            connection_.send(randomLine(static_cast<std::size_t>(between(1, 500))));
            note("surplus bytes");
        }
        expectReply(proto::kAck, "final verdict");
        note("final ACK");
        {
            const std::lock_guard<std::mutex> guard(ledger_.lock);
            ledger_.acked[stored].push_back(contents);
        }
        return !surplus;
    }

    void sendInPieces(const std::string &contents)
    {
        std::size_t done = 0;
        const auto pieces = between(1, 4);
        for (std::int64_t i = 1; i < pieces && done < contents.size(); ++i) {
            const auto piece = static_cast<std::size_t>(
                between(0, static_cast<std::int64_t>(contents.size() - done)));
            connection_.send(std::string_view(contents).substr(done, piece));
            done += piece;
        }
        connection_.send(std::string_view(contents).substr(done));
    }

    void finish()
    {
        switch (pick(4)) {
        case 0:
            note("quit");
            connection_.send(chance(0.5) ? "quit" : "please quit\n");
            if (!connection_.waitClosed(5s)) {
                fail("the server did not close after quit");
            }
            break;
        case 1:
            note("end of stream");
            connection_.shutdownWrite();
            if (!connection_.waitClosed(5s)) {
                fail("the server did not close after end of stream");
            }
            break;
        default:
            endAbruptly();
        }
    }

    // ----- sessions of loosely ordered pieces, sent without waiting

    void chaos()
    {
        connection_ = rel::connectWithRetries();
        note("chaos");
        const std::string own = "chaos-" + std::to_string(seed_ % 100000);
        ChaosRecord record;
        std::string replies;
        Replies state = Replies::Open;
        const auto pieces = between(1, 10);
        try {
            for (std::int64_t i = 0; i < pieces && state == Replies::Open; ++i) {
                std::string piece;
                switch (pick(9)) {
                case 0: piece = randomBytes(static_cast<std::size_t>(between(1, 1500))); break;
                case 1: piece = std::string(proto::kSendMetadata); break;
                case 2: piece = std::string(proto::kSendMetadata) + "../" + own + std::string(1, '\0'); break;
                case 3: piece = std::string(chance(0.5) ? "a/b/" : "%n%s") + own + std::string(1, '\0'); break;
                case 4: piece = ts::int32Field(static_cast<std::int32_t>(between(-20, 2000))); break;
                case 5: piece = ts::int32Field(static_cast<std::int32_t>(between(-9, 82))); break;
                case 6: piece = std::string(proto::kTrigger); break;
                case 7: piece = chance(0.2) ? "quit" : "%s%n%x%n\n"; break;
                default: piece = std::string(1024, static_cast<char>(between(1, 255))); break;
                }
                // Counted before it goes: a send that fails may still have
                // delivered part of it.
                record.sent += piece;
                connection_.send(piece);
                // Reading in between spreads the pieces over reads of the
                // server as often as it joins them.
                state = readReplies(connection_.fd(), replies, std::chrono::milliseconds(pick(3)));
            }
            if (state == Replies::Open) {
                // A moment for the server to act on the last pieces before a
                // reset throws away what it has not read.
                state = readReplies(connection_.fd(), replies, 20ms);
            }
        } catch (const std::exception &) {
            // The server may close on a "quit" in the random bytes.
        }
        const bool readToTheEnd = chance(0.5);
        if (readToTheEnd) {
            // Once the server has seen the end of the stream it ends the
            // connection from any step; everything it answered comes first.
            note("end of stream, then every reply");
            connection_.shutdownWrite();
            const auto deadline = ts::Clock::now() + 30s;
            for (int round = 0; round < 10000 && state == Replies::Open && ts::Clock::now() < deadline;
                 ++round) {
                state = readReplies(connection_.fd(), replies, 100ms);
            }
        }
        if (state == Replies::Ended) {
            record.mostStores = mostStoresShownBy(replies);
        }
        {
            const std::lock_guard<std::mutex> guard(ledger_.lock);
            ledger_.chaos.push_back(record);
        }
        if (readToTheEnd) {
            if (state == Replies::Open) {
                fail("the server did not close after end of stream");
            }
        } else if (chance(0.5)) {
            note("abort");
            connection_.abort();
        } else {
            note("close");
            connection_.close();
        }
    }
};

class SessionFuzz : public testing::TestWithParam<int> {};

TEST_P(SessionFuzz, ServerSurvivesAndStoresOnlyAcknowledgedUploads)
{
    const int shard = GetParam();
    const std::optional<std::uint64_t> single = seedFromEnvironment("FUZZ_SESSION");
    if (single && shard != 0) {
        GTEST_SKIP() << "replaying one session in the first shard";
    }
    const std::uint64_t base = seedFromEnvironment("FUZZ_SEED").value_or(std::random_device{}());
    std::printf("session fuzz shard %d: base seed %llu (replay: FUZZ_SEED=%llu)\n", shard,
                static_cast<unsigned long long>(base), static_cast<unsigned long long>(base));
    std::fflush(stdout);

    rel::Sandbox sandbox;
    ts::ServerProcess server(sandbox.work(), sandbox.logFile());
    const pid_t serverPid = server.process().pid();
    const rel::ServingProcessReaper reaper(serverPid);

    std::vector<std::uint64_t> seeds;
    if (single) {
        seeds.push_back(*single);
    } else {
        for (int i = 0; i < kSessionsPerShard; ++i) {
            seeds.push_back(mix(base ^ (static_cast<std::uint64_t>(shard) << 40U) ^
                                static_cast<std::uint64_t>(i)));
        }
    }

    Ledger ledger;
    std::atomic<std::size_t> next{0};
    std::atomic<int> running{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreadsPerShard; ++t) {
        ++running;
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < seeds.size(); i = next++) {
                Session(seeds[i], ledger, single.has_value()).run();
            }
            --running;
        });
    }
    // The server's error stream is a pipe: keep it drained while the
    // sessions run so no serving process blocks on it.
    const auto deadline = ts::Clock::now() + 100s;
    while (running > 0 && ts::Clock::now() < deadline) {
        server.err().pump(50ms);
    }
    for (auto &worker : workers) {
        worker.join();
    }
    for (const auto &failure : ledger.failures) {
        ADD_FAILURE() << failure;
    }

    EXPECT_TRUE(server.process().running()) << "the listener ended";
    EXPECT_TRUE(rel::listenerGreets()) << "the listener no longer greets";
    const std::vector<pid_t> left = rel::waitForNoChildren(serverPid, 20s);
    EXPECT_TRUE(left.empty()) << left.size() << " serving processes still there after their peers left";
    EXPECT_TRUE(ts::zombieChildren(serverPid).empty());
    server.err().pump(100ms);
    EXPECT_EQ(server.err().text().find("Sanitizer"), std::string::npos) << server.err().text();
    EXPECT_EQ(server.err().text().find("runtime error"), std::string::npos) << server.err().text();

    EXPECT_EQ(sandbox.leaks(), "");
    std::set<std::string> present;
    // Files no protocol session explains, each with the slots (one per store
    // a chaos session's replies showed) of the sessions that could have made it.
    std::vector<std::string> orphans;
    std::vector<std::vector<std::size_t>> slotsOf;
    std::vector<std::size_t> firstSlot;
    std::size_t slots = 0;
    for (const auto &record : ledger.chaos) {
        firstSlot.push_back(slots);
        slots += record.mostStores.value_or(0);
    }
    for (const auto &name : ts::listDir(sandbox.work())) {
        present.insert(name);
        SCOPED_TRACE("file " + testing::PrintToString(name));
        EXPECT_FALSE(rel::isTemporaryName(name)) << "a temporary file was left behind";
        std::vector<std::string> allowed;
        for (const auto *table : {&ledger.acked, &ledger.maybe}) {
            const auto found = table->find(name);
            if (found != table->end()) {
                allowed.insert(allowed.end(), found->second.begin(), found->second.end());
            }
        }
        const std::string contents = ts::readFile(sandbox.work() + "/" + name);
        if (std::find(allowed.begin(), allowed.end(), contents) != allowed.end()) {
            continue;
        }
        bool unknownStores = false;
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < ledger.chaos.size(); ++i) {
            const ChaosRecord &record = ledger.chaos[i];
            if (!chaosCouldStore(record.sent, name, contents)) {
                continue;
            }
            unknownStores = unknownStores || !record.mostStores;
            for (std::size_t k = 0; k < record.mostStores.value_or(0); ++k) {
                candidates.push_back(firstSlot[i] + k);
            }
        }
        if (unknownStores) {
            continue;
        }
        if (candidates.empty()) {
            ADD_FAILURE() << (allowed.empty() ? "a file that no acknowledged upload names, holding "
                                              : "holds ")
                          << contents.size() << " bytes that no upload of this name sent whole";
            continue;
        }
        orphans.push_back(name);
        slotsOf.push_back(candidates);
    }
    std::vector<std::optional<std::size_t>> owner(slots);
    for (std::size_t file = 0; file < orphans.size(); ++file) {
        std::vector<bool> tried(slots, false);
        EXPECT_TRUE(place(file, slotsOf, owner, tried))
            << testing::PrintToString(orphans[file])
            << ": more files than the chaos sessions that could have sent them saw stored";
    }
    std::size_t ackedUploads = 0;
    for (const auto &entry : ledger.acked) {
        ackedUploads += entry.second.size();
    }
    std::printf("session fuzz shard %d: %zu sessions, %zu acknowledged uploads, %zu files stored\n",
                shard, seeds.size(), ackedUploads, present.size());
    for (const auto &[name, contents] : ledger.acked) {
        EXPECT_EQ(present.count(name), 1U) << "acknowledged upload missing: " << testing::PrintToString(name);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, SessionFuzz, testing::Range(0, kShards));

} // namespace
