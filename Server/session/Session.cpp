#include "session/Session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include <netinet/in.h>

#include "Protocol.hpp"
#include "core/ServerIo.hpp"
#include "log/LogText.hpp"
#include "session/Activity.hpp"
#include "session/Connection.hpp"
#include "session/ReceiveBuffer.hpp"
#include "session/ReplyPace.hpp"
#include "session/ServerLogic.hpp"
#include "session/Upload.hpp"

namespace server {
namespace {

// A connection that has had this many uploads refused in a row is ended:
// an honest client gets its upload through long before, and a loop of
// refusals costs the server a verdict and a line in the log each time.
constexpr int kRefusedUploadsInARow = 64;

// The one line for a connection ended for its refused uploads; the process
// then ends.
[[noreturn]] void endAfterRefusals(wire::Fd &sock_client, const ConnectionLog &log)
{
    writeOut("server: ended connection from " + clientName(log.peerAddress, log.certificate) + ": " +
             std::to_string(kRefusedUploadsInARow) + " refused uploads in a row\n");
    endServing(sock_client, 0, "refused uploads in a row");
}

} // namespace

[[noreturn]] void serveConnection(wire::Fd sock_client, const ServerOptions &options,
                                  const ConnectionLog &client, ActivitySlot *activity, StoreAlarm *storeAlarm)
{
    // An end a full server asked for while this process got going reaches
    // it here; from here on any other while it is quiet.
    joinBoard(activity);
    std::string_view greeting;
    if (!greetingLeft(activity, proto::kGreeting, greeting)) {
        endServing(sock_client, 0, "not greeted: the listener ended meanwhile");
    }
    if (!greeting.empty()) {
        sendMessage(sock_client.get(), greeting);
    }
    // A client that stops reading its replies holds the process in a send as
    // surely as a silent one holds it in a read; the send's wait is the
    // shorter, since no honest client leaves a reply untaken. The buffers
    // are fixed on the connection, not on the listening socket: a socket
    // takes a listening socket's options only if it arrives after they were
    // set (a passed socket may hold connections queued before), and a fixed
    // receive buffer there would also fix the window scale of every
    // connection at its handshake, so that no upload's window could pass
    // 128 KiB.
    const int replyWait = replyTimeoutSeconds(options.idleTimeoutSeconds);
    keepRepliesSmall(sock_client.get(), replyWait);
    keepReceiveSmall(sock_client.get());
    ReceiveWait receiveWait{sock_client.get()};
    if (options.idleTimeoutSeconds > 0) {
        receiveWait.setSeconds(options.idleTimeoutSeconds);
    }
    ConnectionLog log = client;
    std::optional<StoreTools> tools;
    char buf[proto::kReceiveBufferSize];
    for (;;) {
        waitUntilRepliesTaken(sock_client.get(), replyWait);
        const ssize_t rec_value = wire::readOnce(sock_client.get(), buf, sizeof buf);
        if (rec_value == 0) {
            endServing(sock_client, 0, "closed by the client");
        }
        if (rec_value < 0) {
            const int readError = errno;
            sendMessage(sock_client.get(), proto::kRst);
            errno = readError;
            std::perror("Sended Timeout to client");
            writeErr(closedConnectionLine(log.peerAddress, log.certificate));
            endServing(sock_client, 0,
                       readError == EAGAIN || readError == EWOULDBLOCK ? "silent for too long" : "a failed read");
        }
        noteActive(activity);
        const auto length = static_cast<std::size_t>(rec_value);
        switch (classifyLine(buf, length)) {
        case LineKind::Quit:
            writeOut(kQuitLines);
            endServing(sock_client, 0, "quit");
        case LineKind::Upload:
            // Asked to end for a newcomer just now: it ends as it would have
            // a moment earlier, before any of the upload is taken.
            if (!beginUpload(activity)) {
                sendMessage(sock_client.get(), kBusyLine);
                endServing(sock_client, 0, "ended to make room for a newcomer");
            }
            ++log.refusedInARow;
            receiveUpload(sock_client, buf, length, options, log, receiveWait, tools, storeAlarm);
            // Its quiet time counts from the upload's end, set before the
            // listener may see the connection out of its upload.
            noteActive(activity);
            endUpload(activity);
            if (log.refusedInARow >= kRefusedUploadsInARow) {
                endAfterRefusals(sock_client, log);
            }
            break;
        case LineKind::Unknown:
            logClientText(log, kUnknownLineLabel, {buf, length});
            sendMessage(sock_client.get(), proto::kUnknownCommandReply);
            break;
        }
    }
}

} // namespace server
