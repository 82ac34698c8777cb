#include "Upload.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "Progress.hpp"
#include "ServerLink.hpp"
#include "Wire.hpp"

namespace upload {
namespace {

using Clock = std::chrono::steady_clock;
using serverlink::Activity;

// Image bytes go out in chunks of this size: the bytes on the wire are the
// same however the writes are cut, and large writes cost few system calls.
constexpr std::size_t kSendChunkSize = std::size_t{64} * 1024;

constexpr Activity kSendingMetadata{"sending the metadata", true};
constexpr Activity kSendingData{"sending the image data", true};
constexpr Activity kAwaitingFirstVerdict{"waiting for the verdict on the metadata", true};
constexpr Activity kAwaitingFinalVerdict{"waiting for the final verdict", true};

enum class Outcome { Ack, Rst };

void printText(const char *buf, std::size_t length)
{
    const std::string_view text = wire::chunkText(buf, length);
    std::printf("%.*s", static_cast<int>(text.size()), text.data());
}

// Why a file that opened is still no image to send, or nullptr.
const char *notRegularBecause(const struct stat &st)
{
    if (S_ISREG(st.st_mode)) {
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        return "a directory";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(st.st_mode)) {
        return "a character device";
    }
    if (S_ISBLK(st.st_mode)) {
        return "a block device";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Opens exactly the typed path without blocking (a named pipe without a
// writer would hold the open for ever) and takes nothing but a regular
// file. An invalid descriptor when the upload cannot go on; the reason has
// been shown.
wire::Fd openImage(const std::string &path)
{
    wire::Fd image{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (!image.valid()) {
        const int error = errno;
        std::printf("The image file doesn't exists!: %s \n", path.c_str());
        (void)std::fflush(stdout);
        (void)std::fprintf(stderr, "image file %s: %s\n", path.c_str(), std::strerror(error));
        return image;
    }
    struct stat st{};
    if (::fstat(image.get(), &st) < 0) {
        serverlink::failWith("fstat");
    }
    if (const char *kind = notRegularBecause(st)) {
        std::printf("Not sent: %s is %s; only a regular file can be uploaded.\n", path.c_str(), kind);
        image.reset();
    }
    return image;
}

void reportUnreadable(const std::string &path, int error)
{
    std::printf("The image file cannot be read: %s: %s\n", path.c_str(), std::strerror(error));
}

// One read of the file, retried when a signal cut it short.
ssize_t readImage(int image, char *into, std::size_t length)
{
    return wire::readOnce(image, into, length);
}

// Counts the file's bytes by reading it, but no further than one byte past
// what the server stores: a larger file is refused before anything is sent.
// False, with a message, when the file cannot be read to its end or is too
// large.
bool countImageBytes(int image, const std::string &path, std::int32_t &image_size)
{
    char chunk[kSendChunkSize];
    std::int64_t count = 0;
    for (;;) {
        const ssize_t got = readImage(image, chunk, sizeof chunk);
        if (got < 0) {
            reportUnreadable(path, errno);
            return false;
        }
        if (got == 0) {
            break;
        }
        count += got;
        if (count > proto::kMaxImageSize) {
            std::printf("The image file is too large to send: %s: the server stores at most %d "
                        "bytes\n",
                        path.c_str(), static_cast<int>(proto::kMaxImageSize));
            return false;
        }
    }
    image_size = static_cast<std::int32_t>(count);
    return true;
}

// The verdict in a reply, if it carries one. Bytes after the verdict in the
// same read are kept in `pending` for the next wait: for an image without
// data the server sends both verdicts back to back, and they can arrive in
// one read.
std::optional<Outcome> verdictIn(const char *buf, std::size_t n, std::string &pending)
{
    const client::FoundVerdict found = client::findVerdict(buf, n);
    if (found.verdict == client::Verdict::None) {
        return std::nullopt;
    }
    pending.assign(buf + found.end, n - found.end);
    return found.verdict == client::Verdict::Ack ? Outcome::Ack : Outcome::Rst;
}

// Reads replies until one carries a verdict; each reply is progress.
Outcome awaitVerdict(int sock, char (&buf)[proto::kReceiveBufferSize], std::string &pending,
                     const Activity &activity)
{
    for (;;) {
        std::size_t n = pending.size();
        if (n > 0) {
            pending.copy(buf, n);
            pending.clear();
        } else {
            n = serverlink::receive(sock, buf, activity);
        }
        if (const std::optional<Outcome> verdict = verdictIn(buf, n, pending)) {
            return *verdict;
        }
    }
}

// Progress of the data as the connection sees it: bytes it took from the
// client, and of those the bytes the server has acknowledged. Either
// growing is progress; a wait without it ends after the silence bound.
class DataProgress {
public:
    explicit DataProgress(std::int32_t total) : meter_(total) {}

    void taken(std::size_t bytes)
    {
        taken_ += static_cast<std::int64_t>(bytes);
        lastProgress_ = Clock::now();
    }
    // Looks at the acknowledgements, redraws the meter and ends the program
    // when nothing moved for the whole bound.
    void check(int sock, const Activity &activity)
    {
        const std::size_t unacknowledged = serverlink::unacknowledged(sock);
        const std::int64_t acknowledged = taken_ - static_cast<std::int64_t>(unacknowledged);
        if (acknowledged > acknowledged_) {
            acknowledged_ = acknowledged;
            lastProgress_ = Clock::now();
        }
        allAcknowledged_ = unacknowledged == 0;
        meter_.update(acknowledged_);
        if (Clock::now() - lastProgress_ >= std::chrono::seconds(serverlink::kSilenceSeconds)) {
            meter_.clear();
            serverlink::reportSilence(activity);
        }
    }
    [[nodiscard]] bool allAcknowledged() const { return allAcknowledged_; }
    // How long a wait may last before the next look.
    [[nodiscard]] int lookEveryMilliseconds() const
    {
        return meter_.enabled() ? static_cast<int>(progress::Meter::kRedrawInterval.count()) : 1000;
    }
    progress::Meter &meter() { return meter_; }

private:
    progress::Meter meter_;
    std::int64_t taken_ = 0;
    std::int64_t acknowledged_ = 0;
    bool allAcknowledged_ = false;
    Clock::time_point lastProgress_ = Clock::now();
};

// Sends exactly image_size bytes from the start of the file; a file that
// shrank since it was counted sends what there is and the server's time-out
// gives the verdict. The connection is watched all the while: a server whose
// wait for data expired answers "RST" and takes the rest of the data for
// console lines, each with a reply; a client that only wrote would fill both
// directions and wait for ever with it. A verdict that arrives while sending
// ends the sending and is returned.
std::optional<Outcome> sendImageBytes(int sock, int image, const std::string &path, std::int32_t image_size,
                                      char (&buf)[proto::kReceiveBufferSize], std::string &pending,
                                      DataProgress &progress)
{
    if (::lseek(image, 0, SEEK_SET) < 0) {
        reportUnreadable(path, errno);
        return std::nullopt;
    }
    char chunk[kSendChunkSize];
    std::size_t chunkLength = 0;
    std::size_t chunkSent = 0;
    auto remaining = static_cast<std::size_t>(image_size > 0 ? image_size : 0);
    while (remaining > 0 || chunkSent < chunkLength) {
        if (chunkSent == chunkLength) {
            const std::size_t wanted = remaining < sizeof chunk ? remaining : sizeof chunk;
            const ssize_t got = readImage(image, chunk, wanted);
            if (got <= 0) {
                if (got < 0) {
                    progress.meter().clear();
                    reportUnreadable(path, errno);
                }
                break;
            }
            chunkLength = static_cast<std::size_t>(got);
            chunkSent = 0;
            remaining -= chunkLength;
        }
        struct pollfd watch{};
        watch.fd = sock;
        watch.events = POLLIN | POLLOUT;
        if (::poll(&watch, 1, progress.lookEveryMilliseconds()) < 0 && errno != EINTR) {
            progress.meter().clear();
            serverlink::failWith("poll");
        }
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            progress.meter().clear();
            const std::size_t n = serverlink::receive(sock, buf, kSendingData);
            if (const std::optional<Outcome> verdict = verdictIn(buf, n, pending)) {
                return verdict;
            }
            continue; // no verdict: not for this upload
        }
        if ((watch.revents & POLLOUT) != 0) {
            // Never blocks: the verdict must stay in sight while the server
            // is not reading.
            const long n = serverlink::sendSome(sock, chunk + chunkSent, chunkLength - chunkSent);
            if (n < 0) {
                progress.meter().clear();
                serverlink::failWith("writing on stream socket");
            }
            chunkSent += static_cast<std::size_t>(n);
            if (n > 0) {
                progress.taken(static_cast<std::size_t>(n));
            }
        }
        progress.check(sock, kSendingData);
    }
    return std::nullopt;
}

// The final verdict comes only once the server has every byte; on a slow
// link the data written may take longer than the silence bound to get
// there, so until it is acknowledged the acknowledgements count as
// progress.
Outcome awaitFinalVerdict(int sock, char (&buf)[proto::kReceiveBufferSize], std::string &pending,
                          DataProgress &progress)
{
    while (pending.empty()) {
        progress.check(sock, kAwaitingFinalVerdict);
        if (progress.allAcknowledged() || serverlink::readable(sock, progress.lookEveryMilliseconds())) {
            break;
        }
    }
    progress.meter().clear();
    return awaitVerdict(sock, buf, pending, kAwaitingFinalVerdict);
}

// The name typed at the prompt, or nullopt when the upload cannot go on
// (the reason has been shown). The whole answer line is taken, however
// long: nothing of it may reach the console loop.
std::optional<client::UploadName> askForName(char (&buf)[proto::kReceiveBufferSize],
                                             console::Reader &console, const std::string &filetype)
{
    std::printf("Enter name: ");
    (void)std::fflush(stdout);
    const console::Line answer = console.readLine(buf);
    if (answer.length == 0) {
        std::printf("\nNo name entered before the end of input: upload abandoned.\n");
        return std::nullopt;
    }
    if (!answer.endsLine) {
        // Already more than the name can hold.
        console.skipRestOfLine();
    }
    client::UploadName imagename = client::chooseUploadName(buf, answer.length, filetype);
    if (imagename.tooLong) {
        std::printf("\nThe name '%s' is too long: an upload name has at most %zu characters, "
                    "extension included.\n",
                    imagename.name.c_str(), client::kMaxUploadNameLength);
        return std::nullopt;
    }
    if (imagename.hasSlash) {
        std::printf("\nThe name '%s' holds a '/': an upload name names a file, not a directory.\n",
                    imagename.name.c_str());
        return std::nullopt;
    }
    if (imagename.isDefault) {
        std::printf("No name entered so default is taken: %s\n", imagename.name.c_str());
    } else {
        std::printf("\nName is: %s\n", imagename.name.c_str());
    }
    return imagename;
}

// Sends a metadata message and shows the server's receipt of it.
void exchangeMetadata(int sock, char (&buf)[proto::kReceiveBufferSize], const void *message,
                      std::size_t length, const Activity &receipt)
{
    serverlink::sendAll(sock, message, length, kSendingMetadata);
    printText(buf, serverlink::receive(sock, buf, receipt));
}

} // namespace

bool sendImage(int sock, char (&buf)[proto::kReceiveBufferSize], const client::ImageRequest &request,
               console::Reader &console)
{
    if (!request.path || !request.extension) {
        std::printf("usage: image <file>.<extension>, for example image cat.jpg\n");
        return false;
    }
    if (request.extension->size() > client::kMaxExtensionLength) {
        std::printf("The file extension '%.*s' is too long: at most %zu characters are allowed.\n",
                    static_cast<int>(request.extension->size()), request.extension->data(),
                    client::kMaxExtensionLength);
        return false;
    }
    const std::string test{*request.extension};
    const std::string path{*request.path};

    const wire::Fd image = openImage(path);
    if (!image.valid()) {
        return false;
    }
    std::printf("Image successfully opened!\n");
    std::int32_t image_size = 0;
    if (!countImageBytes(image.get(), path, image_size)) {
        return false;
    }
    std::printf("Imagesize: %d Bytes\n", static_cast<int>(image_size));
    const std::string filetype = "." + test;
    const std::optional<client::UploadName> imagename = askForName(buf, console, filetype);
    if (!imagename) {
        return false;
    }
    const std::int32_t checksum = calcChecksum(image_size);
    std::printf("Checksum: %d\n", static_cast<int>(checksum));
    char metadata[300];
    (void)std::snprintf(metadata, sizeof metadata, "%s | %d | %d", imagename->name.c_str(),
                        static_cast<int>(image_size), static_cast<int>(checksum));
    std::printf("Metadata: %s\n", metadata);

    serverlink::sendAll(sock, proto::kSendMetadata, kSendingMetadata);
    exchangeMetadata(sock, buf, imagename->name.c_str(), imagename->name.size() + 1,
                     {"waiting for the name receipt", true});
    unsigned char field[proto::kIntFieldSize];
    wire::encodeInt32(image_size, field);
    exchangeMetadata(sock, buf, field, sizeof field, {"waiting for the size receipt", true});
    wire::encodeInt32(checksum, field);
    exchangeMetadata(sock, buf, field, sizeof field, {"waiting for the checksum receipt", true});
    serverlink::sendAll(sock, proto::kTrigger, kSendingMetadata);

    std::string pending;
    if (awaitVerdict(sock, buf, pending, kAwaitingFirstVerdict) == Outcome::Rst) {
        std::printf("Server sended RST signal (checksum incorrect)...please repeat image "
                    "transmittion\n");
        return false;
    }
    std::printf("Server sended final ACK(so checksum also okay on Server)...beginning image "
                "transmittion!\n");
    DataProgress progress(image_size);
    const std::optional<Outcome> early =
        sendImageBytes(sock, image.get(), path, image_size, buf, pending, progress);
    const Outcome final = early ? *early : awaitFinalVerdict(sock, buf, pending, progress);
    progress.meter().clear();
    if (final == Outcome::Ack) {
        std::printf("Image transmittion ended up successfully!\n");
        return true;
    }
    std::printf("Server sended RST signal (not correct number of bytes sended)...please "
                "repeat image transmittion\n");
    return false;
}

} // namespace upload
