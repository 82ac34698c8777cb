#include "Session.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "ImageStore.hpp"
#include "LogText.hpp"
#include "Protocol.hpp"
#include "ServerIo.hpp"
#include "ServerLogic.hpp"
#include "UploadRate.hpp"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// Each metadata message follows the last receipt at once, without a person
// in between; a client silent this long in the middle of it is gone, or
// holds the process on purpose. The same as the grace after a reject, so a
// client that starts an upload after an "RST" gets what it always had.
constexpr int kMetadataTimeoutSeconds = proto::kAfterRejectTimeoutSeconds;

// What the log has taken from this connection, and whose it is.
struct ConnectionLog {
    std::string_view peerAddress;
    ClientTextAllowance allowance;
};

// Client text goes to the log escaped, one line per event, until the
// connection has used up its share.
void logClientText(ConnectionLog &log, std::string_view label, std::string_view bytes)
{
    if (log.allowance.spent) {
        return;
    }
    const std::string line = clientTextLine(label, bytes);
    switch (admitClientText(log.allowance, line.size())) {
    case ClientTextVerdict::Show:
        writeOut(line);
        break;
    case ClientTextVerdict::CapNotice:
        writeOut(capNoticeLine(log.peerAddress));
        break;
    case ClientTextVerdict::Hide:
        break;
    }
}

// Outside an upload a connection may be silent for the idle time-out; after
// a reject only for the grace of 10 seconds, or less when the idle time-out
// is shorter.
int afterRejectTimeout(const ServerOptions &options)
{
    const int idle = options.idleTimeoutSeconds;
    return idle > 0 ? std::min(idle, proto::kAfterRejectTimeoutSeconds)
                    : proto::kAfterRejectTimeoutSeconds;
}

void reject(int sock, const ServerOptions &options)
{
    sendMessage(sock, proto::kRst);
    setReceiveTimeout(sock, afterRejectTimeout(options));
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
std::size_t readMetadata(wire::Fd &sock_client, void *data, std::size_t length, const ConnectionLog &log)
{
    const ssize_t n = wire::readOnce(sock_client.get(), data, length);
    if (n < 0) {
        std::perror("reading stream message");
        writeErr(closedConnectionLine(log.peerAddress));
        endServing(sock_client, 1);
    }
    if (n == 0) {
        endServing(sock_client, 0);
    }
    return static_cast<std::size_t>(n);
}

std::int32_t readIntField(wire::Fd &sock_client, const ConnectionLog &log)
{
    unsigned char field[proto::kIntFieldSize] = {};
    const std::size_t n = readMetadata(sock_client, field, sizeof field, log);
    return wire::decodeInt32(field, n);
}

// Each refusal is one line with its reason and the client it refuses.
void reportRefusal(MetadataVerdict verdict, std::int32_t imagesize, std::int32_t checksum,
                   const ConnectionLog &log)
{
    const std::string from = fromClient(log.peerAddress);
    switch (verdict) {
    case MetadataVerdict::ChecksumMismatch:
        (void)std::fprintf(stderr, "upload refused: checksum %d does not match size %d%s\n",
                           static_cast<int>(checksum), static_cast<int>(imagesize), from.c_str());
        break;
    case MetadataVerdict::TooLarge:
        (void)std::fprintf(stderr, "upload refused: %d bytes exceed the limit of %d bytes%s\n",
                           static_cast<int>(imagesize), static_cast<int>(proto::kMaxImageSize),
                           from.c_str());
        break;
    case MetadataVerdict::BadName:
        (void)std::fprintf(stderr, "upload refused: the name does not name a file%s\n", from.c_str());
        break;
    case MetadataVerdict::Accept:
        break;
    }
}

void reportSlowUpload(std::size_t bytesReceived, std::size_t bytesToReceive,
                      Clock::duration elapsed, std::int64_t minUploadRate, std::string_view peerAddress)
{
    (void)std::fprintf(stderr,
                       "upload refused: %zu of %zu bytes arrived in %lld seconds, below the "
                       "minimum average of %lld bytes per second%s\n",
                       bytesReceived, bytesToReceive,
                       static_cast<long long>(
                           std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()),
                       static_cast<long long>(minUploadRate), fromClient(peerAddress).c_str());
}

// Takes exactly `bytesToReceive` bytes into the incoming file; false when a
// read fails, times out or meets the end of the stream first, or when the
// data's average rate falls below the minimum once the grace is over. The
// caller has set the wait for each read; near the rate's deadline the wait
// is shortened to end there, so a slow upload is refused as soon as it is
// too slow.
bool receiveImageData(int sock, IncomingImage &image, std::size_t bytesToReceive,
                      std::int64_t minUploadRate, std::string_view peerAddress)
{
    constexpr std::chrono::microseconds kStallWait = std::chrono::seconds{proto::kDataTimeoutSeconds};
    std::chrono::microseconds waitInForce = kStallWait;
    const Clock::time_point start = Clock::now();
    std::size_t bytesReceived = 0;
    while (bytesReceived < bytesToReceive) {
        std::chrono::microseconds wait = kStallWait;
        const auto deadline = uploadRateDeadline(bytesReceived, minUploadRate);
        if (deadline) {
            const Clock::duration elapsed = Clock::now() - start;
            if (elapsed > *deadline) {
                writeOut(kLessBytesLine);
                reportSlowUpload(bytesReceived, bytesToReceive, elapsed, minUploadRate, peerAddress);
                return false;
            }
            wait = std::min(wait, std::chrono::ceil<std::chrono::microseconds>(*deadline - elapsed));
        }
        if (wait != waitInForce) {
            setReceiveTimeout(sock, wait);
            waitInForce = wait;
        }
        const ssize_t len = image.takeFrom(sock, bytesToReceive - bytesReceived);
        if (len > 0) {
            bytesReceived += static_cast<std::size_t>(len);
            continue;
        }
        // The rate's own wait ran out: the top of the loop judges.
        if (len < 0 && errno == EAGAIN && wait < kStallWait) {
            continue;
        }
        writeOut(kLessBytesLine);
        return false;
    }
    return true;
}

void receiveUpload(wire::Fd &sock_client, char (&buf)[proto::kReceiveBufferSize],
                   std::size_t rec_value, const ServerOptions &options, ConnectionLog &log)
{
    const int sock = sock_client.get();
    writeOut(kMetadataLine);
    setReceiveTimeout(sock, kMetadataTimeoutSeconds);

    std::string_view nameBytes = bytesAfterCommandWord(buf, rec_value);
    if (nameBytes.empty()) {
        const std::size_t n = readMetadata(sock_client, buf, sizeof buf, log);
        nameBytes = {buf, n};
    }
    char imagename[kNameFieldSize];
    copyName(nameBytes, imagename);
    logClientText(log, kUploadNameLabel, {imagename, ::strnlen(imagename, sizeof imagename)});
    char serverText[proto::kReceiptSize];
    formatNameReceipt(serverText, imagename);
    sendMessage(sock, serverText, sizeof serverText);

    const std::int32_t imagesize = readIntField(sock_client, log);
    char serverTextet[proto::kReceiptSize];
    formatNumberReceipt(serverTextet, imagesize);
    sendMessage(sock, serverTextet, sizeof serverTextet);

    const std::int32_t checksum = readIntField(sock_client, log);
    char serverTexte[proto::kReceiptSize];
    formatNumberReceipt(serverTexte, checksum);
    sendMessage(sock, serverTexte, sizeof serverTexte);

    (void)readMetadata(sock_client, buf, sizeof buf, log); // the trigger; its bytes mean nothing

    const std::string_view target = storedName(imagename);
    const MetadataVerdict verdict = judgeMetadata(imagesize, checksum, target);
    if (verdict != MetadataVerdict::Accept) {
        reportRefusal(verdict, imagesize, checksum, log);
        reject(sock, options);
        return;
    }
    // Made before the verdict, so that an upload that cannot be stored is
    // refused before its data is sent.
    // A negative size announces no data and stores an empty file.
    const std::size_t bytesToReceive = imagesize > 0 ? static_cast<std::size_t>(imagesize) : 0;
    IncomingImage image;
    if (!image.canStore(target.data(), imagesize)) {
        // After the store's own line, which does not know the client.
        writeErr(uploadResultLine(false, target, static_cast<std::int64_t>(bytesToReceive), log.peerAddress));
        reject(sock, options);
        return;
    }
    sendMessage(sock, proto::kAck);
    setReceiveTimeout(sock, proto::kDataTimeoutSeconds);
    acknowledgeAtOnce(sock);

    const std::string notStored =
        uploadResultLine(false, target, static_cast<std::int64_t>(bytesToReceive), log.peerAddress);
    if (!receiveImageData(sock, image, bytesToReceive, options.minUploadRate, log.peerAddress)) {
        // A partial file is gone before the verdict goes out: sending on a
        // connection the client has reset ends the serving process at once.
        image.discard();
        writeOut(notStored);
        reject(sock, options);
        return;
    }
    if (!image.commit(target.data())) {
        image.discard();
        writeErr(notStored);
        reject(sock, options);
        return;
    }
    // "ACK" only once the file is on disk under its name.
    sendMessage(sock, proto::kAck);
    writeOut(kStoredLine);
    writeOut(uploadResultLine(true, target, static_cast<std::int64_t>(bytesToReceive), log.peerAddress));
    setReceiveTimeout(sock, options.idleTimeoutSeconds);
}

} // namespace

[[noreturn]] void serveConnection(wire::Fd sock_client, const ServerOptions &options,
                                  std::string_view peerAddress)
{
    sendMessage(sock_client.get(), proto::kGreeting);
    // A client that stops reading its replies holds the process in a send as
    // surely as a silent one holds it in a read: both waits end with the
    // idle time-out.
    if (options.idleTimeoutSeconds > 0) {
        setReceiveTimeout(sock_client.get(), options.idleTimeoutSeconds);
        setSendTimeout(sock_client.get(), options.idleTimeoutSeconds);
    }
    ConnectionLog log{peerAddress, {}};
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
            writeErr(closedConnectionLine(log.peerAddress));
            endServing(sock_client, 0);
        }
        const auto length = static_cast<std::size_t>(rec_value);
        switch (classifyLine(buf, length)) {
        case LineKind::Quit:
            writeOut(kQuitLines);
            endServing(sock_client, 0);
        case LineKind::Upload:
            receiveUpload(sock_client, buf, length, options, log);
            break;
        case LineKind::Unknown:
            logClientText(log, kUnknownLineLabel, {buf, length});
            sendMessage(sock_client.get(), proto::kUnknownCommandReply);
            break;
        }
    }
}

} // namespace server
