// client: connects to a server by host name, shows its greeting, forwards
// console lines and uploads image files under a name the user types.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Checksum.hpp"
#include "ClientLogic.hpp"
#include "Protocol.hpp"
#include "Wire.hpp"

namespace {

// Image bytes go out in chunks of this size: the bytes on the wire are the
// same however the writes are cut, and large writes cost few system calls.
constexpr std::size_t kSendChunkSize = std::size_t{64} * 1024;

// Owns the open image file and closes it on every path out of an upload.
class ImageFile {
public:
    explicit ImageFile(const char *path) : file_(std::fopen(path, "r")) {}
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;
    ~ImageFile()
    {
        if (file_ != nullptr) {
            (void)std::fclose(file_);
        }
    }
    [[nodiscard]] std::FILE *get() const { return file_; }

private:
    std::FILE *file_;
};

void printText(const char *buf, std::size_t length)
{
    const std::string_view text = wire::chunkText(buf, length);
    std::printf("%.*s", static_cast<int>(text.size()), text.data());
}

[[noreturn]] void failWith(const char *context)
{
    std::perror(context);
    std::exit(1);
}

void writeToServer(int sock, const void *data, std::size_t length)
{
    if (wire::writeAll(sock, data, length) < 0) {
        failWith("writing on stream socket");
    }
}

void writeToServer(int sock, std::string_view message)
{
    writeToServer(sock, message.data(), message.size());
}

std::size_t readFromServer(int sock, char (&buf)[proto::kReceiveBufferSize])
{
    const ssize_t n = wire::readOnce(sock, buf, sizeof buf);
    if (n < 0) {
        failWith("reading stream message");
    }
    return static_cast<std::size_t>(n);
}

std::size_t readConsole(char (&buf)[proto::kReceiveBufferSize])
{
    const ssize_t n = wire::readOnce(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
        failWith("error reading from stdin");
    }
    return static_cast<std::size_t>(n);
}

wire::Fd openSocket()
{
    wire::Fd sock{::socket(AF_INET, SOCK_STREAM, 0)};
    if (!sock.valid()) {
        failWith("open stream socket");
    }
    return sock;
}

struct sockaddr_in lookUpServer(const char *hostname)
{
    const struct hostent *hp = ::gethostbyname(hostname);
    if (hp == nullptr || hp->h_addrtype != AF_INET || hp->h_addr_list[0] == nullptr) {
        (void)std::fprintf(stderr, "%s unknown host.\n", hostname);
        std::exit(2);
    }
    struct sockaddr_in server{};
    server.sin_family = AF_INET;
    const std::size_t length = static_cast<std::size_t>(hp->h_length) < sizeof server.sin_addr
                                   ? static_cast<std::size_t>(hp->h_length)
                                   : sizeof server.sin_addr;
    std::memcpy(&server.sin_addr, hp->h_addr_list[0], length);
    server.sin_port = htons(proto::kPort);
    return server;
}

void connectToServer(int sock, const struct sockaddr_in &server)
{
    if (::connect(sock, reinterpret_cast<const struct sockaddr *>(&server), sizeof server) < 0) {
        failWith("connecting stream socket");
    }
}

// The server speaks first, and a connection that the server's full listen
// queue silently dropped still looks established here: without probes the
// client would wait for its greeting for ever. Keep-alive probes either
// complete the connection or reset it within about half a minute; a live
// server answers them without a byte of the protocol changing.
void keepConnectionAlive(int sock)
{
    constexpr int kIdleSeconds = 10;
    constexpr int kProbeIntervalSeconds = 5;
    constexpr int kProbes = 3;
    const int on = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &kIdleSeconds, sizeof kIdleSeconds) < 0 ||
        ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &kProbeIntervalSeconds,
                     sizeof kProbeIntervalSeconds) < 0 ||
        ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes) < 0) {
        // The connection works without probes; only a lost one goes unnoticed.
        std::perror("setsockopt keep-alive");
    }
}

// "snd_metadata" and the name go out back to back; with Nagle's algorithm
// the name would wait for the acknowledgement of the command word, which the
// server's delayed acknowledgement holds back by tens of milliseconds on
// every upload after the first. The bytes on the wire stay the same.
void sendWithoutDelay(int sock)
{
    const int on = 1;
    if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
        // Uploads still work, only more slowly.
        std::perror("setsockopt TCP_NODELAY");
    }
}

void showGreeting(int sock, char (&buf)[proto::kReceiveBufferSize])
{
    const std::size_t n = readFromServer(sock, buf);
    if (n > 0) {
        printText(buf, n);
    }
}

// Reads the server's receipt of one metadata message and shows it.
void showReceipt(int sock, char (&buf)[proto::kReceiveBufferSize])
{
    const std::size_t n = readFromServer(sock, buf);
    if (n > 0) {
        printText(buf, n);
    }
}

enum class Outcome { Closed, Ack, Rst };

// Reads replies until one carries a verdict. Bytes after the verdict in the
// same read are kept in `pending` for the next wait: for an image without
// data the server sends both verdicts back to back, and they can arrive in
// one read.
Outcome awaitVerdict(int sock, char (&buf)[proto::kReceiveBufferSize], std::string &pending)
{
    for (;;) {
        std::size_t n = pending.size();
        if (n > 0) {
            pending.copy(buf, n);
            pending.clear();
        } else {
            n = readFromServer(sock, buf);
            if (n == 0) {
                return Outcome::Closed;
            }
        }
        const client::FoundVerdict found = client::findVerdict(buf, n);
        if (found.verdict != client::Verdict::None) {
            pending.assign(buf + found.end, n - found.end);
            return found.verdict == client::Verdict::Ack ? Outcome::Ack : Outcome::Rst;
        }
    }
}

// Counts the file's bytes by reading it, but no further than one byte past
// what the server stores: a larger file is refused before anything is sent.
// False, with a message, when the file cannot be read to its end or is too
// large.
bool countImageBytes(std::FILE *image, const std::string &fileName, std::int32_t &image_size)
{
    char chunk[kSendChunkSize];
    std::int64_t count = 0;
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, image);
        count += static_cast<std::int64_t>(got);
        if (count > proto::kMaxImageSize) {
            std::printf("The image file is too large to send: %s: the server stores at most %d "
                        "bytes\n",
                        fileName.c_str(), static_cast<int>(proto::kMaxImageSize));
            return false;
        }
        if (got < sizeof chunk) {
            if (std::ferror(image) != 0) {
                std::printf("The image file cannot be read: %s: %s\n", fileName.c_str(),
                            std::strerror(errno));
                return false;
            }
            break;
        }
    }
    image_size = static_cast<std::int32_t>(count);
    return true;
}

// Sends exactly image_size bytes from the start of the file; a file that
// shrank since it was counted sends what there is and the server's time-out
// gives the verdict. The connection is watched all the while: a server whose
// wait for data expired answers "RST" and takes the rest of the data for
// console lines, each with a reply; a client that only wrote would fill both
// directions and wait for ever with it. A verdict that arrives while sending
// ends the sending and is returned.
std::optional<Outcome> sendImageBytes(int sock, std::FILE *image, const std::string &fileName,
                                      std::int32_t image_size, char (&buf)[proto::kReceiveBufferSize],
                                      std::string &pending)
{
    if (std::fseek(image, 0, SEEK_SET) != 0) {
        std::printf("The image file cannot be read: %s: %s\n", fileName.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    char chunk[kSendChunkSize];
    std::size_t chunkLength = 0;
    std::size_t chunkSent = 0;
    auto remaining = static_cast<std::size_t>(image_size > 0 ? image_size : 0);
    while (remaining > 0 || chunkSent < chunkLength) {
        if (chunkSent == chunkLength) {
            const std::size_t wanted = remaining < sizeof chunk ? remaining : sizeof chunk;
            chunkLength = std::fread(chunk, 1, wanted, image);
            chunkSent = 0;
            remaining -= chunkLength;
            if (chunkLength < wanted) {
                if (std::ferror(image) != 0) {
                    std::printf("The image file cannot be read: %s: %s\n", fileName.c_str(),
                                std::strerror(errno));
                }
                remaining = 0;
                if (chunkLength == 0) {
                    break;
                }
            }
        }
        struct pollfd watch{};
        watch.fd = sock;
        watch.events = POLLIN | POLLOUT;
        if (::poll(&watch, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWith("poll");
        }
        if ((watch.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const std::size_t n = readFromServer(sock, buf);
            if (n == 0) {
                return Outcome::Closed;
            }
            const client::FoundVerdict found = client::findVerdict(buf, n);
            if (found.verdict != client::Verdict::None) {
                pending.assign(buf + found.end, n - found.end);
                return found.verdict == client::Verdict::Ack ? Outcome::Ack : Outcome::Rst;
            }
            continue; // no verdict: not for this upload
        }
        if ((watch.revents & POLLOUT) == 0) {
            continue;
        }
        // Never blocks: the verdict must stay in sight while the server is not
        // reading.
        const ssize_t n = ::send(sock, chunk + chunkSent, chunkLength - chunkSent, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            failWith("writing on stream socket");
        }
        chunkSent += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

void sendImage(int sock, char (&buf)[proto::kReceiveBufferSize], const client::LineTokens &tokens)
{
    if (!tokens.base || !tokens.extension) {
        std::printf("usage: image <file>.<extension>, for example image cat.jpg\n");
        return;
    }
    if (tokens.extension->size() > client::kMaxExtensionLength) {
        std::printf("The file extension '%.*s' is too long: at most %zu characters are allowed.\n",
                    static_cast<int>(tokens.extension->size()), tokens.extension->data(),
                    client::kMaxExtensionLength);
        return;
    }
    const std::string test{*tokens.extension};
    std::string fileName{*tokens.base};
    fileName += '.';
    fileName += test;

    const ImageFile image{fileName.c_str()};
    if (image.get() == nullptr) {
        std::printf("The image file doesn't exists!: %s \n", fileName.c_str());
        return;
    }
    std::printf("Image successfully opened!\n");
    std::int32_t image_size = 0;
    if (!countImageBytes(image.get(), fileName, image_size)) {
        return;
    }
    std::printf("Imagesize: %d Bytes\n", static_cast<int>(image_size));
    std::printf("Enter name: ");
    (void)std::fflush(stdout);

    const std::string filetype = "." + test;
    const std::size_t answered = readConsole(buf);
    if (answered == 0) {
        std::printf("\nNo name entered before the end of input: upload abandoned.\n");
        return;
    }
    const client::UploadName imagename = client::chooseUploadName(buf, answered, filetype);
    if (imagename.tooLong) {
        std::printf("\nThe name '%s' is too long: an upload name has at most %zu characters, "
                    "extension included.\n",
                    imagename.name.c_str(), client::kMaxUploadNameLength);
        return;
    }
    if (imagename.isDefault) {
        std::printf("No name entered so default is taken: %s\n", imagename.name.c_str());
    } else {
        std::printf("\nName is: %s\n", imagename.name.c_str());
    }
    const std::int32_t checksum = calcChecksum(image_size);
    std::printf("Checksum: %d\n", static_cast<int>(checksum));
    char metadata[300];
    (void)std::snprintf(metadata, sizeof metadata, "%s | %d | %d", imagename.name.c_str(),
                        static_cast<int>(image_size), static_cast<int>(checksum));
    std::printf("Metadata: %s\n", metadata);

    writeToServer(sock, proto::kSendMetadata);
    writeToServer(sock, imagename.name.c_str(), imagename.name.size() + 1);
    showReceipt(sock, buf);
    unsigned char field[proto::kIntFieldSize];
    wire::encodeInt32(image_size, field);
    writeToServer(sock, field, sizeof field);
    showReceipt(sock, buf);
    wire::encodeInt32(checksum, field);
    writeToServer(sock, field, sizeof field);
    showReceipt(sock, buf);
    writeToServer(sock, proto::kTrigger);

    std::string pending;
    switch (awaitVerdict(sock, buf, pending)) {
    case Outcome::Closed:
        return;
    case Outcome::Rst:
        std::printf("Server sended RST signal (checksum incorrect)...please repeat image "
                    "transmittion\n");
        return;
    case Outcome::Ack:
        break;
    }
    std::printf("Server sended final ACK(so checksum also okay on Server)...beginning image "
                "transmittion!\n");
    const std::optional<Outcome> early =
        sendImageBytes(sock, image.get(), fileName, image_size, buf, pending);
    switch (early ? *early : awaitVerdict(sock, buf, pending)) {
    case Outcome::Closed:
        return;
    case Outcome::Ack:
        std::printf("Image transmittion ended up successfully!\n");
        return;
    case Outcome::Rst:
        std::printf("Server sended RST signal (not correct number of bytes sended)...please "
                    "repeat image transmittion\n");
        return;
    }
}

void forwardLine(wire::Fd &sock, char (&buf)[proto::kReceiveBufferSize], std::size_t run)
{
    writeToServer(sock.get(), buf, run);
    const std::size_t recv_value = readFromServer(sock.get(), buf);
    if (recv_value == 0) {
        return;
    }
    if (wire::textContains(buf, recv_value, proto::kRst)) {
        std::printf("Got Timeout: Client and Connection getting closed!\n");
        sock.reset();
        std::exit(1);
    }
    // The reply goes out whole, NUL bytes included, past the stdio buffer.
    (void)::write(STDOUT_FILENO, buf, recv_value);
}

[[noreturn]] void runConsoleLoop(wire::Fd &sock, char (&buf)[proto::kReceiveBufferSize])
{
    for (;;) {
        const std::size_t run = readConsole(buf);
        if (run == 0) {
            sock.reset();
            std::exit(0);
        }
        const client::LineTokens tokens = client::splitLine(buf, run);
        if (wire::textContains(buf, run, proto::kImageWord)) {
            sendImage(sock.get(), buf, tokens);
        } else if (wire::textContains(buf, run, proto::kQuit)) {
            std::printf("Client and Connection getting closed!\n");
            writeToServer(sock.get(), proto::kQuit);
            sock.reset();
            std::exit(1);
        } else if (wire::textContains(buf, run, proto::kSendMetadata)) {
            // The server would take this line for the start of an upload and
            // wait for a name that never comes.
            std::printf("Not sent: \"snd_metadata\" starts uploads only; use image <file>.<extension>\n");
        } else {
            forwardLine(sock, buf, run);
        }
    }
}

} // namespace

int main(int argc, char *argv[])
{
    if (!wire::openMissingStandardDescriptors()) {
        return 1;
    }
    // Line buffering keeps redirected output current and loses no finished
    // line when a broken pipe ends the program.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: client<hostname>\n");
        return 2;
    }
    wire::Fd sock = openSocket();
    const struct sockaddr_in server = lookUpServer(argv[1]);
    connectToServer(sock.get(), server);
    keepConnectionAlive(sock.get());
    sendWithoutDelay(sock.get());
    char buf[proto::kReceiveBufferSize];
    showGreeting(sock.get(), buf);
    runConsoleLoop(sock, buf);
}
