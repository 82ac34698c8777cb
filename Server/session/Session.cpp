#include "Session.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <unistd.h>

#include "Admission.hpp"
#include "FileName.hpp"
#include "ImageStore.hpp"
#include "InterruptedStore.hpp"
#include "LogText.hpp"
#include "Protocol.hpp"
#include "ReplyPace.hpp"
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

// A connection that has had this many uploads refused in a row is ended:
// an honest client gets its upload through long before, and a loop of
// refusals costs the server a verdict and a line in the log each time.
constexpr int kRefusedUploadsInARow = 64;

// The receive time-out in force on the connection, set only when it
// changes. A new socket has none.
struct ReceiveWait {
    int sock;
    std::chrono::microseconds inForce{0};

    void set(std::chrono::microseconds wait)
    {
        if (wait != inForce) {
            setReceiveTimeout(sock, wait);
            inForce = wait;
        }
    }
    void setSeconds(int seconds)
    {
        const std::chrono::microseconds wait = std::chrono::seconds{seconds};
        if (wait != inForce) {
            setReceiveTimeout(sock, seconds);
            inForce = wait;
        }
    }
};

// What the log has taken from this connection, and whose it is.
struct ConnectionLog {
    std::string_view peerAddress;
    ClientTextAllowance allowance;
    // Uploads begun since the last one stored: each counts as refused
    // until it is stored.
    int refusedInARow = 0;
};

[[noreturn]] void endServing(wire::Fd &sock_client, int status);

// The one line for a connection ended for its refused uploads; the process
// then ends.
[[noreturn]] void endAfterRefusals(wire::Fd &sock_client, const ConnectionLog &log)
{
    char line[INET6_ADDRSTRLEN + 96];
    const int length = std::snprintf(line, sizeof line, "server: ended connection from %.*s: %d refused uploads in a row\n",
                                     static_cast<int>(std::min<std::size_t>(log.peerAddress.size(), INET6_ADDRSTRLEN)),
                                     log.peerAddress.data(), kRefusedUploadsInARow);
    if (length > 0) {
        writeOut(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
    }
    endServing(sock_client, 0);
}

// Client text goes to the log escaped, one line per event, until the
// connection has used up its share. `before` (lines of the server's own)
// goes to the log with it in one write, or alone when it is not shown.
void logClientText(ConnectionLog &log, std::string_view label, std::string_view bytes,
                   std::string_view before = {})
{
    std::string text{before};
    if (!log.allowance.spent) {
        const std::string line = clientTextLine(label, bytes);
        switch (admitClientText(log.allowance, line.size())) {
        case ClientTextVerdict::Show:
            text += line;
            break;
        case ClientTextVerdict::CapNotice:
            text += capNoticeLine(log.peerAddress);
            break;
        case ClientTextVerdict::Hide:
            break;
        }
    }
    if (!text.empty()) {
        writeOut(text);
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

void reject(ReceiveWait &receiveWait, const ServerOptions &options)
{
    sendMessage(receiveWait.sock, proto::kRst);
    receiveWait.setSeconds(afterRejectTimeout(options));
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
                   std::string_view storedName, const ConnectionLog &log)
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
                      std::int64_t minUploadRate, std::string_view peerAddress)
{
    (void)std::fprintf(stderr,
                       "upload refused: %zu of %zu bytes arrived, %llu of them in the last %lld seconds, "
                       "below the minimum of %lld bytes per second%s\n",
                       bytesReceived, bytesToReceive, static_cast<unsigned long long>(inWindow),
                       static_cast<long long>(kUploadRateWindow.count()), static_cast<long long>(minUploadRate),
                       fromClient(peerAddress).c_str());
}

// Takes exactly `bytesToReceive` bytes into the incoming file; false when a
// read fails, times out or meets the end of the stream first, or when the
// last 30 seconds brought less than the minimum rate once the upload is that
// old. The caller has set the wait for each read; from shortly before the
// window is full each read waits at most a second, so that a slow upload is
// refused within a second of being too slow, and the stall is then counted
// from the last byte.
bool receiveImageData(ReceiveWait &receiveWait, IncomingImage &image, std::size_t bytesToReceive,
                      std::int64_t minUploadRate, std::string_view peerAddress)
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
                                 minUploadRate, peerAddress);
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

void receiveUpload(wire::Fd &sock_client, char (&buf)[proto::kReceiveBufferSize],
                   std::size_t rec_value, const ServerOptions &options, ConnectionLog &log,
                   ReceiveWait &receiveWait, std::optional<StoreTools> &tools)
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
        tools.emplace();
    }
    // Made before the verdict, so that an upload that cannot be stored is
    // refused before its data is sent.
    // A negative size announces no data and stores an empty file.
    const std::size_t bytesToReceive = imagesize > 0 ? static_cast<std::size_t>(imagesize) : 0;
    IncomingImage image{*tools};
    if (!image.canStore(target.data(), imagesize)) {
        // After the store's own line, which does not know the client.
        writeErr(uploadResultLine(false, target, static_cast<std::int64_t>(bytesToReceive), log.peerAddress));
        reject(receiveWait, options);
        return;
    }
    sendMessage(sock, proto::kAck);
    receiveWait.setSeconds(proto::kDataTimeoutSeconds);
    acknowledgeAtOnce(sock);

    const std::string notStored =
        uploadResultLine(false, target, static_cast<std::int64_t>(bytesToReceive), log.peerAddress);
    if (!receiveImageData(receiveWait, image, bytesToReceive, options.minUploadRate, log.peerAddress)) {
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
             uploadResultLine(true, target, static_cast<std::int64_t>(bytesToReceive), log.peerAddress));
    receiveWait.setSeconds(options.idleTimeoutSeconds);
}

} // namespace

[[noreturn]] void serveConnection(wire::Fd sock_client, const ServerOptions &options,
                                  std::string_view peerAddress, ActivitySlot *activity)
{
    // An end a full server asked for while this process got going reaches
    // it here; from here on any other while it is quiet.
    joinBoard(activity);
    std::string_view greeting;
    if (!greetingLeft(activity, proto::kGreeting, greeting)) {
        endServing(sock_client, 0);
    }
    if (!greeting.empty()) {
        sendMessage(sock_client.get(), greeting);
    }
    // A client that stops reading its replies holds the process in a send as
    // surely as a silent one holds it in a read; the send's wait is the
    // shorter, since no honest client leaves a reply untaken.
    const int replyWait = replyTimeoutSeconds(options.idleTimeoutSeconds);
    keepRepliesSmall(sock_client.get(), replyWait);
    ReceiveWait receiveWait{sock_client.get()};
    if (options.idleTimeoutSeconds > 0) {
        receiveWait.setSeconds(options.idleTimeoutSeconds);
    }
    ConnectionLog log{peerAddress, {}};
    std::optional<StoreTools> tools;
    char buf[proto::kReceiveBufferSize];
    for (;;) {
        waitUntilRepliesTaken(sock_client.get(), replyWait);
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
        noteActive(activity);
        const auto length = static_cast<std::size_t>(rec_value);
        switch (classifyLine(buf, length)) {
        case LineKind::Quit:
            writeOut(kQuitLines);
            endServing(sock_client, 0);
        case LineKind::Upload:
            // Asked to end for a newcomer just now: it ends as it would have
            // a moment earlier, before any of the upload is taken.
            if (!beginUpload(activity)) {
                sendMessage(sock_client.get(), kBusyLine);
                endServing(sock_client, 0);
            }
            ++log.refusedInARow;
            receiveUpload(sock_client, buf, length, options, log, receiveWait, tools);
            endUpload(activity);
            if (log.refusedInARow >= kRefusedUploadsInARow) {
                endAfterRefusals(sock_client, log);
            }
            noteActive(activity);
            break;
        case LineKind::Unknown:
            logClientText(log, kUnknownLineLabel, {buf, length});
            sendMessage(sock_client.get(), proto::kUnknownCommandReply);
            break;
        }
    }
}

} // namespace server
