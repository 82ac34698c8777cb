#include "Session.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "ImageStore.hpp"
#include "Protocol.hpp"
#include "ServerIo.hpp"
#include "ServerLogic.hpp"

namespace server {
namespace {

void reject(int sock)
{
    sendMessage(sock, proto::kRst);
    setReceiveTimeout(sock, proto::kAfterRejectTimeoutSeconds);
}

// A serving process has nothing of its own to clean up but the console
// buffer; skipping the C++ exit handlers saves tens of microseconds on every
// connection.
[[noreturn]] void endServing(wire::Fd &sock_client, int status)
{
    sock_client.reset();
    (void)std::fflush(stdout);
    std::_Exit(status);
}

// One read of a metadata message. A failure ends the serving process; so does
// end of stream, since a missing message cannot name or size a file.
std::size_t readMetadata(wire::Fd &sock_client, void *data, std::size_t length)
{
    const ssize_t n = wire::readOnce(sock_client.get(), data, length);
    if (n < 0) {
        std::perror("reading stream message");
        endServing(sock_client, 1);
    }
    if (n == 0) {
        endServing(sock_client, 0);
    }
    return static_cast<std::size_t>(n);
}

std::int32_t readIntField(wire::Fd &sock_client)
{
    unsigned char field[proto::kIntFieldSize] = {};
    const std::size_t n = readMetadata(sock_client, field, sizeof field);
    return wire::decodeInt32(field, n);
}

// Each refusal starts on a line of its own: on a shared terminal it follows
// the raw name field, which ends without a newline.
void reportRefusal(MetadataVerdict verdict, std::int32_t imagesize, std::int32_t checksum)
{
    switch (verdict) {
    case MetadataVerdict::ChecksumMismatch:
        (void)std::fprintf(stderr, "\nupload refused: checksum %d does not match size %d\n",
                           static_cast<int>(checksum), static_cast<int>(imagesize));
        break;
    case MetadataVerdict::TooLarge:
        (void)std::fprintf(stderr, "\nupload refused: %d bytes exceed the limit of %d bytes\n",
                           static_cast<int>(imagesize), static_cast<int>(proto::kMaxImageSize));
        break;
    case MetadataVerdict::BadName:
        (void)std::fprintf(stderr, "\nupload refused: the name does not name a file\n");
        break;
    case MetadataVerdict::Accept:
        break;
    }
}

// Takes exactly `bytesToReceive` bytes into the incoming file; false when a
// read fails, times out or meets the end of the stream first.
bool receiveImageData(int sock, IncomingImage &image, std::size_t bytesToReceive)
{
    std::size_t bytesReceived = 0;
    while (bytesReceived < bytesToReceive) {
        const ssize_t len = image.takeFrom(sock, bytesToReceive - bytesReceived);
        if (len <= 0) {
            writeOut(proto::kLessBytesNotice.data(), proto::kLessBytesNotice.size());
            return false;
        }
        bytesReceived += static_cast<std::size_t>(len);
    }
    return true;
}

void receiveUpload(wire::Fd &sock_client, char (&buf)[proto::kReceiveBufferSize],
                   std::size_t rec_value)
{
    const int sock = sock_client.get();
    writeOut(proto::kMetadataNotice.data(), proto::kMetadataNotice.size());

    std::string_view nameBytes = bytesAfterCommandWord(buf, rec_value);
    if (nameBytes.empty()) {
        const std::size_t n = readMetadata(sock_client, buf, sizeof buf);
        nameBytes = {buf, n};
    }
    char imagename[kNameFieldSize];
    copyName(nameBytes, imagename);
    writeOut(imagename, sizeof imagename);
    char serverText[proto::kReceiptSize];
    formatNameReceipt(serverText, imagename);
    sendMessage(sock, serverText, sizeof serverText);

    const std::int32_t imagesize = readIntField(sock_client);
    char serverTextet[proto::kReceiptSize];
    formatNumberReceipt(serverTextet, imagesize);
    sendMessage(sock, serverTextet, sizeof serverTextet);

    const std::int32_t checksum = readIntField(sock_client);
    char serverTexte[proto::kReceiptSize];
    formatNumberReceipt(serverTexte, checksum);
    sendMessage(sock, serverTexte, sizeof serverTexte);

    (void)readMetadata(sock_client, buf, sizeof buf); // the trigger; its bytes mean nothing

    const std::string_view target = storedName(imagename);
    const MetadataVerdict verdict = judgeMetadata(imagesize, checksum, target);
    if (verdict != MetadataVerdict::Accept) {
        reportRefusal(verdict, imagesize, checksum);
        reject(sock);
        return;
    }
    // Made before the verdict, so that an upload that cannot be stored is
    // refused before its data is sent.
    IncomingImage image;
    if (!image.canStore(target.data(), imagesize)) {
        reject(sock);
        return;
    }
    sendMessage(sock, proto::kAck);
    setReceiveTimeout(sock, proto::kDataTimeoutSeconds);
    acknowledgeAtOnce(sock);

    // A negative size announces no data and stores an empty file.
    const std::size_t bytesToReceive = imagesize > 0 ? static_cast<std::size_t>(imagesize) : 0;
    if (!receiveImageData(sock, image, bytesToReceive) || !image.commit(target.data())) {
        // A partial file is gone before the verdict goes out: sending on a
        // connection the client has reset ends the serving process at once.
        image.discard();
        reject(sock);
        return;
    }
    // "ACK" only once the file is on disk under its name.
    sendMessage(sock, proto::kAck);
    std::printf("\nImagetransmittion ended succesfully up!\n");
    setReceiveTimeout(sock, 0);
}

} // namespace

[[noreturn]] void serveConnection(wire::Fd sock_client, const ServerOptions & /*options*/)
{
    sendMessage(sock_client.get(), proto::kGreeting);
    char buf[proto::kReceiveBufferSize];
    for (;;) {
        const ssize_t rec_value = wire::readOnce(sock_client.get(), buf, sizeof buf);
        if (rec_value == 0) {
            endServing(sock_client, 0);
        }
        if (rec_value < 0) {
            const int readError = errno;
            sendMessage(sock_client.get(), proto::kRst);
            errno = readError;
            std::perror("Sended Timeout to client");
            endServing(sock_client, 0);
        }
        const auto length = static_cast<std::size_t>(rec_value);
        switch (classifyLine(buf, length)) {
        case LineKind::Quit:
            writeOut(proto::kQuitNotice.data(), proto::kQuitNotice.size());
            std::printf("Ending connection.\n");
            endServing(sock_client, 0);
        case LineKind::Upload:
            receiveUpload(sock_client, buf, length);
            break;
        case LineKind::Unknown:
            writeOut(buf, length);
            sendMessage(sock_client.get(), proto::kUnknownCommandReply);
            break;
        }
    }
}

} // namespace server
