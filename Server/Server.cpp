// server: waits on the service port, serves every connection in a forked
// process of its own, answers console lines and stores uploaded images in the
// working directory.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "ImageStore.hpp"
#include "Protocol.hpp"
#include "ServerLogic.hpp"
#include "Wire.hpp"

namespace {

// The address part of a socket address, whatever its family.
void *get_in_addr(struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET) {
        return &reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr;
    }
    return &reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_addr;
}

// Connections the listener closed linger in TIME_WAIT for a minute; without
// this a restarted server could not bind its port until they are gone. Linux
// still refuses a second listener on the port.
void allowQuickRestart(int sock)
{
    const int on = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        std::perror("setsockopt SO_REUSEADDR");
    }
}

wire::Fd openListener()
{
    wire::Fd sock_server{::socket(AF_INET, SOCK_STREAM, 0)};
    if (!sock_server.valid()) {
        std::printf("open stream socket");
        std::exit(1);
    }
    allowQuickRestart(sock_server.get());
    struct sockaddr_in server_addr{};
    server_addr.sin_family = AF_INET;
    server_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    server_addr.sin_port = htons(proto::kPort);
    if (::bind(sock_server.get(), reinterpret_cast<struct sockaddr *>(&server_addr),
               sizeof server_addr) < 0) {
        std::printf("bind socket to server_addr");
        std::exit(1);
    }
    // The largest queue the system allows: a burst of clients that arrives
    // while the listener forks would otherwise lose its handshakes. A failure
    // here shows up at the first accept.
    (void)::listen(sock_server.get(), SOMAXCONN);
    return sock_server;
}

// A failure to set up signal handling leaves the server unsound (zombies, or
// death by a broken log), so it does not start.
void ignoreSignal(int signal, int flags)
{
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) < 0) {
        std::perror("sigaction");
        std::exit(1);
    }
}

// The server writes its console text and its images and sends to clients; a
// broken log (a pipe whose reader left) or the file-size limit would end it
// by signal. Ignored, they become failed writes: a log line is dropped and an
// image is refused.
void surviveBrokenOutput()
{
    ignoreSignal(SIGPIPE, 0);
    ignoreSignal(SIGXFSZ, 0);
}

// A server started where it cannot create files would answer every upload
// with "RST"; the operator hears of it at once. It still serves.
void warnIfUploadsCannotBeStored()
{
    if (::faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0) {
        return;
    }
    const int accessError = errno;
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        std::strncpy(cwd, ".", sizeof cwd - 1);
    }
    (void)std::fprintf(stderr,
                       "warning: uploads cannot be stored in the working directory %s: %s; "
                       "every upload will be refused\n",
                       cwd, std::strerror(accessError));
}

// Serving processes are never waited for; ignoring SIGCHLD lets the kernel
// reap them as they end, so none lingers as a zombie.
void reapServingProcessesAutomatically() { ignoreSignal(SIGCHLD, SA_NOCLDWAIT); }

// The broken-pipe signal is ignored for the sake of the log, but a send to a
// client that has reset the connection still ends the serving process at
// once and without output, as that signal always did.
[[noreturn]] void endByBrokenPipe()
{
    (void)::signal(SIGPIPE, SIG_DFL);
    (void)::raise(SIGPIPE);
    std::_Exit(1);
}

void sendMessage(int sock, const void *data, std::size_t length)
{
    if (wire::writeAll(sock, data, length) < 0) {
        if (errno == EPIPE) {
            endByBrokenPipe();
        }
        std::perror("send");
    }
}

void sendMessage(int sock, std::string_view message)
{
    sendMessage(sock, message.data(), message.size());
}

// Console output of the serving process; a broken log must not stop serving.
void writeOut(const void *data, std::size_t length)
{
    (void)wire::writeAll(STDOUT_FILENO, data, length);
}

void setReceiveTimeout(int sock, int seconds)
{
    struct timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    (void)::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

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
void reportRefusal(server::MetadataVerdict verdict, std::int32_t imagesize, std::int32_t checksum)
{
    switch (verdict) {
    case server::MetadataVerdict::ChecksumMismatch:
        (void)std::fprintf(stderr, "\nupload refused: checksum %d does not match size %d\n",
                           static_cast<int>(checksum), static_cast<int>(imagesize));
        break;
    case server::MetadataVerdict::TooLarge:
        (void)std::fprintf(stderr, "\nupload refused: %d bytes exceed the limit of %d bytes\n",
                           static_cast<int>(imagesize), static_cast<int>(proto::kMaxImageSize));
        break;
    case server::MetadataVerdict::BadName:
        (void)std::fprintf(stderr, "\nupload refused: the name does not name a file\n");
        break;
    case server::MetadataVerdict::Accept:
        break;
    }
}

// Takes exactly `bytesToReceive` bytes into the incoming file; false when a
// read fails, times out or meets the end of the stream first.
bool receiveImageData(int sock, server::IncomingImage &image, std::size_t bytesToReceive)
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

    std::string_view nameBytes = server::bytesAfterCommandWord(buf, rec_value);
    if (nameBytes.empty()) {
        const std::size_t n = readMetadata(sock_client, buf, sizeof buf);
        nameBytes = {buf, n};
    }
    char imagename[server::kNameFieldSize];
    server::copyName(nameBytes, imagename);
    writeOut(imagename, sizeof imagename);
    char serverText[proto::kReceiptSize];
    server::formatNameReceipt(serverText, imagename);
    sendMessage(sock, serverText, sizeof serverText);

    const std::int32_t imagesize = readIntField(sock_client);
    char serverTextet[proto::kReceiptSize];
    server::formatNumberReceipt(serverTextet, imagesize);
    sendMessage(sock, serverTextet, sizeof serverTextet);

    const std::int32_t checksum = readIntField(sock_client);
    char serverTexte[proto::kReceiptSize];
    server::formatNumberReceipt(serverTexte, checksum);
    sendMessage(sock, serverTexte, sizeof serverTexte);

    (void)readMetadata(sock_client, buf, sizeof buf); // the trigger; its bytes mean nothing

    const std::string_view target = server::storedName(imagename);
    const server::MetadataVerdict verdict = server::judgeMetadata(imagesize, checksum, target);
    if (verdict != server::MetadataVerdict::Accept) {
        reportRefusal(verdict, imagesize, checksum);
        reject(sock);
        return;
    }
    sendMessage(sock, proto::kAck);
    setReceiveTimeout(sock, proto::kDataTimeoutSeconds);

    // A negative size announces no data and stores an empty file.
    const std::size_t bytesToReceive = imagesize > 0 ? static_cast<std::size_t>(imagesize) : 0;
    bool stored = false;
    {
        // A partial file is gone before the verdict goes out: sending on a
        // connection the client has reset ends the serving process at once.
        server::IncomingImage image;
        stored = receiveImageData(sock, image, bytesToReceive) && image.commit(target.data());
    }
    if (!stored) {
        reject(sock);
        return;
    }
    sendMessage(sock, proto::kAck);
    std::printf("\nImagetransmittion ended succesfully up!\n");
    setReceiveTimeout(sock, 0);
}

[[noreturn]] void serveConnection(wire::Fd sock_client)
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
        switch (server::classifyLine(buf, length)) {
        case server::LineKind::Quit:
            writeOut(proto::kQuitNotice.data(), proto::kQuitNotice.size());
            std::printf("Ending connection.\n");
            endServing(sock_client, 0);
        case server::LineKind::Upload:
            receiveUpload(sock_client, buf, length);
            break;
        case server::LineKind::Unknown:
            writeOut(buf, length);
            sendMessage(sock_client.get(), proto::kUnknownCommandReply);
            break;
        }
    }
}

// Running out of descriptors or memory makes accept fail at once until some
// serving process ends; a short pause keeps the listener from spinning.
void pauseWhenOutOfResources(int acceptError)
{
    constexpr useconds_t kPauseMicroseconds = 100 * 1000;
    if (acceptError == EMFILE || acceptError == ENFILE || acceptError == ENOBUFS ||
        acceptError == ENOMEM) {
        (void)::usleep(kPauseMicroseconds);
    }
}

constexpr const char kConnectionLinePrefix[] = "server: got connection from ";

[[noreturn]] void acceptForever(wire::Fd &sock_server)
{
    for (;;) {
        struct sockaddr_storage their_addr{};
        socklen_t sin_size = sizeof their_addr;
        wire::Fd sock_client{
            ::accept(sock_server.get(), reinterpret_cast<struct sockaddr *>(&their_addr), &sin_size)};
        if (!sock_client.valid()) {
            const int acceptError = errno;
            std::perror("accept");
            pauseWhenOutOfResources(acceptError);
            continue;
        }
        char s[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(their_addr.ss_family,
                        get_in_addr(reinterpret_cast<struct sockaddr *>(&their_addr)), s,
                        sizeof s) == nullptr) {
            std::perror("inet_ntop");
        }
        // One write from the stack: the listener touches no stdio state
        // between forks, so it copies no shared page back per connection, and
        // the stdout buffer a serving process inherits is always empty.
        char line[sizeof kConnectionLinePrefix + INET6_ADDRSTRLEN + 1];
        const int length = std::snprintf(line, sizeof line, "%s%s\n", kConnectionLinePrefix, s);
        if (length > 0) {
            writeOut(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The listener belongs to the parent; a child holding it would keep
            // the port bound after the listener is gone.
            sock_server.reset();
            serveConnection(std::move(sock_client));
        }
        // The parent's copy of the connection closes here, also when fork failed.
    }
}

} // namespace

int main()
{
    if (!wire::openMissingStandardDescriptors()) {
        return 1;
    }
    // Line buffering keeps a redirected log current, step by step.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    surviveBrokenOutput();
    wire::Fd sock_server = openListener();
    reapServingProcessesAutomatically();
    warnIfUploadsCannotBeStored();
    std::printf("server: waiting for connections...\n");
    acceptForever(sock_server);
}
