#include "Upload.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "FileName.hpp"
#include "ImageFile.hpp"
#include "Printable.hpp"
#include "Progress.hpp"
#include "ServerLink.hpp"
#include "Verdicts.hpp"
#include "Wire.hpp"

namespace upload {
namespace {

using Clock = std::chrono::steady_clock;
using serverlink::Activity;
using serverlink::Link;

constexpr Activity kSendingMetadata{"sending the metadata", true};
constexpr Activity kSendingData{"sending the image data", true};
constexpr Activity kAwaitingFirstVerdict{"waiting for the verdict on the metadata", true};

void printText(const char *buf, std::size_t length)
{
    const std::string text = printable::forTerminal(wire::chunkText(buf, length));
    std::printf("%s", text.c_str());
}

// Sends exactly image_size bytes from the start of the file; a file that
// shrank since it was counted sends what there is and the server's time-out
// gives the verdict. The connection is watched all the while: a server whose
// wait for data expired answers "RST" and takes the rest of the data for
// console lines, each with a reply; a client that only wrote would fill both
// directions and wait for ever with it. A verdict that arrives while sending
// ends the sending and is returned.
std::optional<Outcome> sendImageBytes(const Link &link, int image, const std::string &path, std::int32_t image_size,
                                      char (&buf)[proto::kReceiveBufferSize], VerdictWait &wait,
                                      DataProgress &progress, Voice &voice)
{
    if (::lseek(image, 0, SEEK_SET) < 0) {
        reportUnreadable(path, errno, voice);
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
                    reportUnreadable(path, errno, voice);
                }
                break;
            }
            chunkLength = static_cast<std::size_t>(got);
            chunkSent = 0;
            remaining -= chunkLength;
        }
        const std::optional<short> ready = serverlink::watch(link, POLLIN | POLLOUT, progress.lookEveryMilliseconds());
        if (!ready) {
            progress.meter().clear();
            serverlink::reportInterrupted(link, kSendingData);
        }
        if ((*ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
            progress.meter().clear();
            const std::size_t n = serverlink::receive(link, buf, kSendingData);
            if (const std::optional<Outcome> verdict = verdictIn(link, buf, n, wait, kSendingData)) {
                return verdict;
            }
            continue; // no verdict: not for this upload
        }
        if ((*ready & POLLOUT) != 0) {
            // Never blocks: the verdict must stay in sight while the server
            // is not reading.
            const long n = serverlink::sendSome(link, chunk + chunkSent, chunkLength - chunkSent);
            if (n < 0) {
                progress.meter().clear();
                serverlink::failWith("writing on stream socket");
            }
            chunkSent += static_cast<std::size_t>(n);
            if (n > 0) {
                progress.taken(static_cast<std::size_t>(n));
            }
        }
        progress.check(link, kSendingData, wait);
    }
    return std::nullopt;
}

// The name typed at the prompt, or nullopt when the upload cannot go on
// (the reason has been shown). The whole answer line is taken, however
// long: nothing of it may reach the console loop.
std::optional<client::UploadName> askForName(char (&buf)[proto::kReceiveBufferSize],
                                             console::Reader &console, const std::string &filetype)
{
    const console::Line answer = console.readLine(buf, "Enter name: ", console::Asking::Answer);
    if (answer.interrupted) {
        std::printf("Upload cancelled: nothing was sent.\n");
        return std::nullopt;
    }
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
        std::printf("\nThe name '%s' is too long: an upload name has at most %zu bytes, "
                    "extension included.\n",
                    shown(imagename.name).c_str(), client::kMaxUploadNameLength);
        return std::nullopt;
    }
    if (imagename.hasSlash) {
        std::printf("\nThe name '%s' holds a '/': an upload name names a file, not a directory.\n",
                    shown(imagename.name).c_str());
        return std::nullopt;
    }
    if (const std::optional<std::string_view> unsafe = names::unsafeFileNameReason(imagename.name)) {
        std::printf("\nThe name '%s' %.*s: the server stores no such name.\n", shown(imagename.name).c_str(),
                    static_cast<int>(unsafe->size()), unsafe->data());
        return std::nullopt;
    }
    if (imagename.isDefault) {
        std::printf("No name entered so default is taken: %s\n", imagename.name.c_str());
    } else {
        std::printf("\nName is: %s\n", imagename.name.c_str());
    }
    return imagename;
}

// The name given on the command line, or the file's own: nullopt (the
// reason in `voice`) when the server would not store it.
std::optional<client::UploadName> nameFromCommandLine(const std::string &path, const std::optional<std::string> &name,
                                                      const std::string &filetype, Voice &voice)
{
    client::UploadName imagename;
    if (name) {
        const std::string answer = *name + "\n";
        imagename = client::chooseUploadName(answer.data(), answer.size(), filetype);
    } else {
        imagename.name.assign(client::baseName(path));
        imagename.tooLong = imagename.name.size() > client::kMaxUploadNameLength;
    }
    if (imagename.tooLong) {
        voice.why = "the name " + shown(imagename.name) + " is too long: an upload name has at most " +
                    std::to_string(client::kMaxUploadNameLength) + " bytes, extension included";
        return std::nullopt;
    }
    if (imagename.hasSlash) {
        voice.why = "the name " + shown(imagename.name) + " holds a '/'";
        return std::nullopt;
    }
    if (const std::optional<std::string_view> unsafe = names::unsafeFileNameReason(imagename.name)) {
        voice.why = "the name " + shown(imagename.name) + " " + std::string(*unsafe) + ": the server stores no such name";
        return std::nullopt;
    }
    return imagename;
}

// Sends a metadata message and shows the server's receipt of it.
void exchangeMetadata(const Link &link, char (&buf)[proto::kReceiveBufferSize], const void *message,
                      std::size_t length, const Activity &receipt, const Voice &voice)
{
    serverlink::sendAll(link, message, length, kSendingMetadata);
    const std::size_t n = serverlink::receive(link, buf, receipt);
    if (voice.console) {
        printText(buf, n);
    }
}

// What the console line or the command line asked for.
struct Job {
    std::string path;
    std::string extension;
    console::Reader *console = nullptr; // asks for the name; none: `name` or the file's own
    std::optional<std::string> name;
};

// Whether an upload stored the file; `asked` tells whether the name was
// asked for (and its answer line taken).
struct Attempt {
    bool stored = false;
    bool asked = false;
    std::string name;
    std::int32_t size = 0;
};

Attempt runUpload(const Link &link, char (&buf)[proto::kReceiveBufferSize], const Job &job, Voice &voice)
{
    Attempt attempt;
    const wire::Fd image = openImage(job.path, voice, link.program);
    if (!image.valid()) {
        return attempt;
    }
    voice.step("Image successfully opened!\n");
    std::int32_t image_size = 0;
    if (!countImageBytes(image.get(), job.path, image_size, voice)) {
        return attempt;
    }
    voice.step("Imagesize: " + std::to_string(image_size) + " Bytes\n");
    const std::string filetype = "." + job.extension;
    std::optional<client::UploadName> imagename;
    if (job.console != nullptr) {
        attempt.asked = true;
        imagename = askForName(buf, *job.console, filetype);
    } else {
        imagename = nameFromCommandLine(job.path, job.name, filetype, voice);
    }
    if (!imagename) {
        return attempt;
    }
    const std::int32_t checksum = calcChecksum(image_size);
    voice.step("Checksum: " + std::to_string(checksum) + "\n");
    char metadata[300];
    (void)std::snprintf(metadata, sizeof metadata, "%s | %d | %d", imagename->name.c_str(),
                        static_cast<int>(image_size), static_cast<int>(checksum));
    voice.step("Metadata: " + std::string(metadata) + "\n");

    serverlink::sendAll(link, proto::kSendMetadata, kSendingMetadata);
    exchangeMetadata(link, buf, imagename->name.c_str(), imagename->name.size() + 1,
                     {"waiting for the name receipt", true}, voice);
    unsigned char field[proto::kIntFieldSize];
    wire::encodeInt32(image_size, field);
    exchangeMetadata(link, buf, field, sizeof field, {"waiting for the size receipt", true}, voice);
    wire::encodeInt32(checksum, field);
    exchangeMetadata(link, buf, field, sizeof field, {"waiting for the checksum receipt", true}, voice);
    serverlink::sendAll(link, proto::kTrigger, kSendingMetadata);

    VerdictWait wait;
    if (awaitVerdict(link, buf, wait, kAwaitingFirstVerdict) == Outcome::Rst) {
        voice.failure("refused by the server before the data (its checksum, its size, its name or the "
                      "server's free space)",
                      "Server sended RST signal (checksum incorrect)...please repeat image "
                      "transmittion\n");
        return attempt;
    }
    voice.step("Server sended final ACK(so checksum also okay on Server)...beginning image "
               "transmittion!\n");
    DataProgress progress(image_size, shown(client::baseName(job.path)));
    const auto started = Clock::now();
    const std::optional<Outcome> early =
        sendImageBytes(link, image.get(), job.path, image_size, buf, wait, progress, voice);
    const Outcome final = early ? *early : awaitFinalVerdict(link, buf, wait, progress);
    progress.meter().clear();
    if (final == Outcome::Ack) {
        const std::chrono::duration<double> took = Clock::now() - started;
        progress.meter().summarize(took.count());
        voice.step("Image transmittion ended up successfully!\n");
        attempt.stored = true;
        attempt.name = imagename->name;
        attempt.size = image_size;
        return attempt;
    }
    voice.failure("refused by the server after the data: not every byte arrived",
                  "Server sended RST signal (not correct number of bytes sended)...please "
                  "repeat image transmittion\n");
    return attempt;
}

} // namespace

bool sendImage(const Link &link, char (&buf)[proto::kReceiveBufferSize], const client::ImageRequest &request,
               console::Reader &console)
{
    Voice voice;
    Attempt attempt;
    if (!request.path || !request.extension) {
        std::printf("usage: image <file>.<extension>, for example image cat.jpg\n");
    } else if (request.extension->size() > client::kMaxExtensionLength) {
        std::printf("The file extension '%s' is too long: at most %zu characters are allowed.\n",
                    shown(*request.extension).c_str(), client::kMaxExtensionLength);
    } else {
        const Job job{std::string(*request.path), std::string(*request.extension), &console, std::nullopt};
        attempt = runUpload(link, buf, job, voice);
    }
    // A script wrote the name on the line after the image line; where no
    // name was asked for, that line is the answer all the same, and sending
    // it on as a command would put the script out of step.
    if (!attempt.asked && !console.terminal()) {
        console.skipLine();
    }
    return attempt.stored;
}

Result sendFile(const Link &link, char (&buf)[proto::kReceiveBufferSize], const std::string &path,
                const std::optional<std::string> &name)
{
    Result result;
    const std::optional<std::string_view> extension = client::fileExtension(path);
    if (!extension) {
        result.why = "has no extension: the server stores an image under a name with one";
        return result;
    }
    if (extension->size() > client::kMaxExtensionLength) {
        result.why = "the extension " + shown(*extension) + " is too long: at most " +
                     std::to_string(client::kMaxExtensionLength) + " characters are allowed";
        return result;
    }
    Voice voice;
    voice.console = false;
    const Job job{path, std::string(*extension), nullptr, name};
    const Attempt attempt = runUpload(link, buf, job, voice);
    result.stored = attempt.stored;
    result.name = attempt.name;
    result.size = attempt.size;
    result.why = voice.why;
    return result;
}

} // namespace upload
