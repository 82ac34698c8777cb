// Pieces shared by the upload tests: the server's side of an upload driven
// over a raw connection, the real client driven against a fake server that
// records every byte, tmpfs mounts for storage failures, and a file-creation
// mask held for a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "TestSupport.hpp"

namespace upload_testing {

namespace ts = testing_support;
using namespace std::chrono_literals;

// ---- Talking to the real server over a raw connection ----

// A connection whose greeting has been read; the greeting is handed back
// when asked for.
ts::Connection openSession(std::string *greeting = nullptr);

// The name message as the client sends it: the name and its NUL.
std::string nameMessage(std::string_view name);

enum class NameWrite {
    WithCommandWord, // "snd_metadata" and the name in one write
    Separate,        // the name a moment later, in a write of its own
};

struct MetadataReplies {
    std::string nameReceipt;
    std::string sizeReceipt;
    std::string checksumReceipt;
    std::string verdict;
};

// The metadata half of an upload, lock-step like the client: command word,
// name message (sent exactly as given), size, checksum, trigger; each reply
// is collected.
MetadataReplies sendMetadata(ts::Connection &connection, std::string_view nameMessageBytes,
                             std::int32_t size, std::int32_t checksum,
                             NameWrite how = NameWrite::WithCommandWord);

// Sends image bytes and returns the final verdict (3 bytes).
std::string sendData(ts::Connection &connection, std::string_view data,
                     std::chrono::milliseconds wait = 30s);

// A whole upload with the matching checksum; returns both verdicts, e.g.
// "ACKACK", or just the first when it was not "ACK".
std::string upload(ts::Connection &connection, std::string_view name, std::string_view data);

// The server's console output around an upload.
std::string serverStartText();
std::string connectionNotice();
// The metadata notice and the line with the name as kept, both lines of
// text (a printable name shows as it is).
std::string metadataNotice(std::string_view keptName);
inline constexpr std::string_view kStoredNotice = "Imagetransmittion ended succesfully up!\n";
inline constexpr std::string_view kLessBytesNotice = "less image bytes then expected\n";
inline constexpr std::string_view kBadNameRefusal = "upload refused: the name does not name a file, from 127.0.0.1\n";

std::size_t occurrences(std::string_view text, std::string_view word);
// Waits until `word` occurs `count` times in what the collector gathered.
bool waitForOccurrences(ts::OutputCollector &collector, std::string_view word, std::size_t count,
                        std::chrono::milliseconds wait = ts::kDefaultWait);

// ---- The real client against a fake server ----

// What the client shows of the greeting: its text up to the NUL.
std::string greetingText();

// Starts the client in `workingDirectory`, accepts its connection on a fake
// server, sends the greeting and waits until the client has shown it. Every
// byte the client sends is recorded in `received()`.
class FakeServerSession {
public:
    explicit FakeServerSession(const std::string &workingDirectory);
    FakeServerSession(const FakeServerSession &) = delete;
    FakeServerSession &operator=(const FakeServerSession &) = delete;

    ts::Process &client() { return *client_; }
    [[nodiscard]] const std::string &shown() const { return client_->out.text(); }
    [[nodiscard]] const std::string &received() const { return received_; }

    // A console line (or answer) for the client.
    void type(std::string_view text) { client_->writeStdin(text); }
    bool waitShown(std::string_view text, std::chrono::milliseconds wait = ts::kDefaultWait)
    {
        return client_->out.waitFor(text, wait);
    }
    // Exactly `count` bytes from the client (fewer on a deadline or close).
    std::string receive(std::size_t count, std::chrono::milliseconds wait = ts::kDefaultWait);
    void reply(std::string_view bytes) { peer_.send(bytes); }
    [[nodiscard]] int peerFd() const { return peer_.fd(); }
    // Plays the server through name, size and checksum receipts and takes the
    // trigger; the bytes received land in `received()`.
    void serveMetadata(std::string_view expectedName, std::int32_t size);
    void closePeer();
    // Ends the console input, waits for the client to end and collects
    // whatever else it sent. Returns its exit status.
    std::optional<int> endInput();

private:
    ts::Listener listener_;
    std::optional<ts::Process> client_;
    ts::Connection peer_;
    bool peerClosed_ = false;
    std::string received_;
};

// ---- tmpfs mounts (the caller must be in a mount namespace of its own) ----

class TmpfsMount {
public:
    TmpfsMount(std::string path, const std::string &options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const std::string &error() const { return error_; }
    bool remountReadOnly();

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

// ---- the file-creation mask ----

// Sets the umask of the test process, and so of the servers it starts,
// while it lives.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { (void)::umask(old_); }
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t old_;
};

} // namespace upload_testing
