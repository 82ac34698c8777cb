#include "UploadTestSupport.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include "Checksum.hpp"
#include "Protocol.hpp"

namespace upload_testing {

ts::Connection openSession(std::string *greeting)
{
    ts::Connection connection = ts::Connection::open();
    // Taking exactly the greeting's length leaves the next receipt as the first unread byte.
    std::string received = connection.receiveExactly(proto::kGreeting.size());
    if (greeting != nullptr) {
        *greeting = std::move(received);
    }
    return connection;
}

std::string nameMessage(std::string_view name)
{
    std::string message{name};
    message += '\0';
    return message;
}

MetadataReplies sendMetadata(ts::Connection &connection, std::string_view nameMessageBytes,
                             std::int32_t size, std::int32_t checksum, NameWrite how)
{
    MetadataReplies replies;
    if (how == NameWrite::WithCommandWord) {
        connection.send(std::string(proto::kSendMetadata) + std::string(nameMessageBytes));
    } else {
        connection.send(proto::kSendMetadata);
        // Long enough for the server to have taken the command word by itself.
        std::this_thread::sleep_for(300ms);
        connection.send(nameMessageBytes);
    }
    // Each receipt is read before the next field goes out; the trigger follows only after all
    // three, and its answer is the 3-byte verdict.
    replies.nameReceipt = connection.receiveExactly(proto::kReceiptSize);
    connection.send(ts::int32Field(size));
    replies.sizeReceipt = connection.receiveExactly(proto::kReceiptSize);
    connection.send(ts::int32Field(checksum));
    replies.checksumReceipt = connection.receiveExactly(proto::kReceiptSize);
    connection.send(proto::kTrigger);
    replies.verdict = connection.receiveExactly(3);
    return replies;
}

std::string sendData(ts::Connection &connection, std::string_view data,
                     std::chrono::milliseconds wait)
{
    connection.send(data);
    return connection.receiveExactly(3, wait);
}

std::string upload(ts::Connection &connection, std::string_view name, std::string_view data)
{
    // The checksum is computed from this size, not from the image bytes, so the data must fit in
    // 31 bits.
    const auto size = static_cast<std::int32_t>(data.size());
    const MetadataReplies replies =
        sendMetadata(connection, nameMessage(name), size, calcChecksum(size));
    if (replies.verdict != "ACK") {
        return replies.verdict;
    }
    return replies.verdict + sendData(connection, data);
}

std::string serverStartText() { return "server: waiting for connections...\n"; }

std::string connectionNotice() { return "server: got connection from 127.0.0.1\n"; }

std::string metadataNotice(std::string_view keptName)
{
    return "Getting metadata for image transmittion\nupload name: " + std::string(keptName) + "\n";
}

std::size_t occurrences(std::string_view text, std::string_view word)
{
    // Matches do not overlap: "aa" is found once in "aaa". The word must not be empty, because the
    // search advances by its length.
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + word.size())) {
        ++count;
    }
    return count;
}

bool waitForOccurrences(ts::OutputCollector &collector, std::string_view word, std::size_t count,
                        std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    // The count is taken before the end and the deadline are checked, so text gathered by the last
    // pump still counts.
    while (occurrences(collector.text(), word) < count) {
        if (collector.ended() || ts::Clock::now() >= deadline) {
            return false;
        }
        collector.pump(50ms);
    }
    return true;
}

std::string greetingText()
{
    return std::string(proto::kGreeting.substr(0, proto::kGreeting.size() - 1));
}

FakeServerSession::FakeServerSession(const std::string &workingDirectory)
{
    ts::ProcessOptions options;
    options.workingDirectory = workingDirectory;
    // listener_ is declared before client_, so it already exists when the client starts and
    // connects.
    client_.emplace(std::vector<std::string>{ts::clientBinary(), "127.0.0.1"}, options);
    peer_ = listener_.accept();
    peer_.send(proto::kGreeting);
    (void)client_->out.waitFor(greetingText());
}

std::string FakeServerSession::receive(std::size_t count, std::chrono::milliseconds wait)
{
    std::string bytes = peer_.receiveExactly(count, wait);
    // Recorded even when fewer than `count` bytes came.
    received_ += bytes;
    return bytes;
}

// The name sets how many bytes to take and which receipt to send; what arrived is not compared
// here, so tests check received().
void FakeServerSession::serveMetadata(std::string_view expectedName, std::int32_t size)
{
    (void)receive(proto::kSendMetadata.size() + expectedName.size() + 1);
    reply(ts::nameReceipt(expectedName));
    (void)receive(4);
    reply(ts::numberReceipt(size));
    (void)receive(4);
    reply(ts::numberReceipt(calcChecksum(size)));
    (void)receive(proto::kTrigger.size());
}

void FakeServerSession::closePeer()
{
    peer_.close();
    // Keeps endInput from reading a connection that is already closed.
    peerClosed_ = true;
}

std::optional<int> FakeServerSession::endInput()
{
    // Input is closed first so that the client can end; its leftover bytes are collected after the
    // wait, for at most 2 seconds if it is still connected.
    client_->closeStdin();
    const std::optional<int> status = client_->waitExit();
    if (!peerClosed_) {
        received_ += peer_.receiveUntilClosed(2s);
    }
    return status;
}

TmpfsMount::TmpfsMount(std::string path, const std::string &options) : path_(std::move(path))
{
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) {
        // Read at once, before another call can change errno.
        error_ = std::strerror(errno);
    }
}

TmpfsMount::~TmpfsMount()
{
    // Detached, since serving processes may still have their working
    // directory in it.
    if (mounted_) {
        (void)::umount2(path_.c_str(), MNT_DETACH);
    }
}

bool TmpfsMount::remountReadOnly()
{
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
        return true;
    }
    // The first attempt makes the whole filesystem read-only; this fallback changes only the mount
    // at this path.
    return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

} // namespace upload_testing
