#include "session/Upload.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "FileName.hpp"
#include "core/ServerIo.hpp"
#include "log/LogText.hpp"
#include "session/ReceiveBuffer.hpp"
#include "session/ReplyPace.hpp"
#include "session/ServerLogic.hpp"
#include "session/UploadRate.hpp"
#include "store/InterruptedStore.hpp"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// Each metadata message follows the last receipt at once, without a person
// in between; a client silent this long in the middle of it is gone, or
// holds the process on purpose. The same as the grace after a reject, so a
// client that starts an upload after an "RST" gets what it always had.
constexpr int kMetadataTimeoutSeconds = proto::kAfterRejectTimeoutSeconds;

// Outside an upload a connection may be silent for the idle time-out; after
// a reject only for the grace of 10 seconds, or less when the idle time-out
// is shorter.
int afterRejectTimeout(const ServerOptions &options)
{
    const int idle = options.idleTimeoutSeconds;
    return idle > 0 ? std::min(idle, proto::kAfterRejectTimeoutSeconds)
                    : proto::kAfterRejectTimeoutSeconds;
}

void reject(ReceiveWait &receiveWait, const ServerOptions &options)
{
    sendMessage(receiveWait.sock, proto::kRst);
    receiveWait.setSeconds(afterRejectTimeout(options));
}

// One read of a metadata message. A failure ends the serving process; so does
// end of stream, since a missing message cannot name or size a file.
std::size_t readMetadata(wire::Fd &sock_client, void *data, std::size_t length, const ConnectionLog &log)
{
    const ssize_t n = wire::readOnce(sock_client.get(), data, length);
    if (n < 0) {
        std::perror("reading stream message");
        writeErr(closedConnectionLine(log.peerAddress, log.certificate));
        endServing(sock_client, 1, "a failed read in an upload's metadata");
    }
    if (n == 0) {
        endServing(sock_client, 0, "closed by the client in an upload's metadata");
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
                   std::string_view storedName, const ConnectionLog &log)
{
    const std::string from = fromClient(log.peerAddress, log.certificate);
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
    case MetadataVerdict::UnsafeName: {
        // The name itself is already in the log, escaped, as the client sent it.
        const std::string_view why = names::unsafeFileNameReason(storedName).value_or("is unsafe");
        (void)std::fprintf(stderr, "upload refused: the name %.*s%s\n", static_cast<int>(why.size()),
                           why.data(), from.c_str());
        break;
    }
    case MetadataVerdict::Accept:
        break;
    }
}

void reportSlowUpload(std::size_t bytesReceived, std::size_t bytesToReceive, std::uint64_t inWindow,
                      std::int64_t minUploadRate, const ConnectionLog &log)
{
    (void)std::fprintf(stderr,
                       "upload refused: %zu of %zu bytes arrived, %llu of them in the last %lld seconds, "
                       "below the minimum of %lld bytes per second%s\n",
                       bytesReceived, bytesToReceive, static_cast<unsigned long long>(inWindow),
                       static_cast<long long>(kUploadRateWindow.count()), static_cast<long long>(minUploadRate),
                       fromClient(log.peerAddress, log.certificate).c_str());
}

// Takes exactly `bytesToReceive` bytes into the incoming file; false when a
// read fails, times out or meets the end of the stream first, or when the
// last 30 seconds brought less than the minimum rate once the upload is that
// old. The caller has set the wait for each read; from shortly before the
// window is full each read waits at most a second, so that a slow upload is
// refused within a second of being too slow, and the stall is then counted
// from the last byte.
bool receiveImageData(ReceiveWait &receiveWait, IncomingImage &image, std::size_t bytesToReceive,
                      std::int64_t minUploadRate, const ConnectionLog &log)
{
    constexpr std::chrono::microseconds kStallWait = std::chrono::seconds{proto::kDataTimeoutSeconds};
    constexpr std::chrono::microseconds kJudgedWait = std::chrono::seconds{1};
    const int sock = receiveWait.sock;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastByte = start;
    UploadWindow window;
    std::size_t bytesReceived = 0;
    while (bytesReceived < bytesToReceive) {
        std::chrono::microseconds wait = kStallWait;
        if (minUploadRate > 0) {
            const Clock::duration elapsed = Clock::now() - start;
            if (belowMinimumRate(window, elapsed, bytesReceived, minUploadRate)) {
                writeOut(kLessBytesLine);
                reportSlowUpload(bytesReceived, bytesToReceive, bytesInLastWindow(window, elapsed, bytesReceived),
                                 minUploadRate, log);
                return false;
            }
            if (elapsed + kJudgedWait >= kUploadRateWindow) {
                wait = kJudgedWait;
            }
        }
        receiveWait.set(wait);
        const ssize_t len = image.takeFrom(sock, bytesToReceive - bytesReceived);
        if (len > 0) {
            bytesReceived += static_cast<std::size_t>(len);
            lastByte = Clock::now();
            continue;
        }
        // The rate's own wait ran out: the top of the loop judges.
        if (len < 0 && errno == EAGAIN && wait < kStallWait && Clock::now() - lastByte < kStallWait) {
            continue;
        }
        writeOut(kLessBytesLine);
        return false;
    }
    return true;
}

} // namespace

void receiveUpload(wire::Fd &sock_client, char (&buf)[proto::kReceiveBufferSize],
                   std::size_t rec_value, const ServerOptions &options, ConnectionLog &log,
                   ReceiveWait &receiveWait, std::optional<StoreTools> &tools, StoreAlarm *storeAlarm)
{
    const int sock = sock_client.get();
    receiveWait.setSeconds(kMetadataTimeoutSeconds);

    // The name mostly comes with the command word, and its line then goes
    // to the log with the upload's first; a name still to come is waited
    // for with that first line in the log.
    std::string_view firstLine = kMetadataLine;
    std::string_view nameBytes = bytesAfterCommandWord(buf, rec_value);
    if (nameBytes.empty()) {
        writeOut(firstLine);
        firstLine = {};
        const std::size_t n = readMetadata(sock_client, buf, sizeof buf, log);
        nameBytes = {buf, n};
    }
    char imagename[kNameFieldSize];
    copyName(nameBytes, imagename);
    logClientText(log, kUploadNameLabel, {imagename, ::strnlen(imagename, sizeof imagename)}, firstLine);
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
        reportRefusal(verdict, imagesize, checksum, target, log);
        reject(receiveWait, options);
        return;
    }
    if (!tools) {
        tools.emplace(storeAlarm);
    }
    // Made before the verdict, so that an upload that cannot be stored is
    // refused before its data is sent.
    // A negative size announces no data and stores an empty file.
    const std::size_t bytesToReceive = imagesize > 0 ? static_cast<std::size_t>(imagesize) : 0;
    IncomingImage image{*tools, target};
    if (!image.canStore(target.data(), imagesize)) {
        // After the store's own line, which does not know the client.
        writeErr(uploadResultLine(false, target, static_cast<std::int64_t>(bytesToReceive), log.peerAddress,
                                 log.certificate));
        reject(receiveWait, options);
        return;
    }
    // The data, read as fast as it comes, gets the window a fast upload
    // needs, before its "ACK" lets it come; lines and metadata never do.
    openReceiveForData(sock);
    sendMessage(sock, proto::kAck);
    receiveWait.setSeconds(proto::kDataTimeoutSeconds);
    acknowledgeAtOnce(sock);

    const std::string notStored =
        uploadResultLine(false, target, static_cast<std::int64_t>(bytesToReceive), log.peerAddress,
                                 log.certificate);
    const bool received = receiveImageData(receiveWait, image, bytesToReceive, options.minUploadRate, log);
    keepReceiveSmall(sock);
    if (!received) {
        image.discard();
        writeOut(notStored);
        reject(receiveWait, options);
        return;
    }
    // A stop waits for the verdict of a commit that has begun.
    const StopsHeld stopsHeld;
    if (!image.commit(target.data())) {
        // A partial file is gone before the verdict goes out: sending on a
        // connection the client has reset ends the serving process at once.
        image.discard();
        writeErr(notStored);
        reject(receiveWait, options);
        return;
    }
    // "ACK" only once the file is on disk under its name.
    sendMessage(sock, proto::kAck);
    log.refusedInARow = 0;
    writeOut(std::string{kStoredLine} +
             uploadResultLine(true, target, static_cast<std::int64_t>(bytesToReceive), log.peerAddress,
                                 log.certificate));
    receiveWait.setSeconds(options.idleTimeoutSeconds);
}

} // namespace server
