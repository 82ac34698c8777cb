// client: connects to a server by host name, shows its greeting, forwards
// console lines and uploads image files under a name the user types.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ClientLogic.hpp"
#include "Console.hpp"
#include "Protocol.hpp"
#include "ServerLink.hpp"
#include "Upload.hpp"
#include "Wire.hpp"

namespace {

void printUsage(std::string_view name)
{
    const int width = static_cast<int>(name.size());
    std::printf("usage: %.*s <hostname>\n"
                "       %.*s --help | --version\n"
                "\n"
                "Connects to the image server on <hostname> (a name, an IPv4 or an IPv6\n"
                "address; TCP port %d), shows its greeting and reads console lines:\n"
                "  image <file>  uploads the file under a name asked for next\n"
                "  quit          ends the client (exit status 1)\n"
                "  any other     is sent to the server, and its answer shown\n"
                "At the end of input the exit status is 0 when every upload was stored,\n"
                "1 otherwise; a lost connection also ends the client with status 1.\n",
                width, name.data(), width, name.data(), static_cast<int>(proto::kPort));
}

// A write on a connection the server has reset must be reported, not end
// the program without a word; failed writes are checked where they happen.
void ignoreBrokenPipe()
{
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &ignore, nullptr) < 0) {
        serverlink::failWith("sigaction");
    }
}

// The server speaks first, and a connection that the server's full listen
// queue silently dropped still looks established here: without probes the
// client would wait for its greeting until its silence bound. Keep-alive
// probes either complete the connection or reset it within about half a
// minute; a live server answers them without a byte of the protocol
// changing.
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

constexpr serverlink::Activity kAwaitingGreeting{"waiting for the greeting", false};

void showGreeting(int sock, char (&buf)[proto::kReceiveBufferSize])
{
    const std::size_t n = serverlink::receive(sock, buf, kAwaitingGreeting);
    const std::string_view text = wire::chunkText(buf, n);
    std::printf("%.*s", static_cast<int>(text.size()), text.data());
}

void forwardLine(wire::Fd &sock, char (&buf)[proto::kReceiveBufferSize], std::size_t run)
{
    serverlink::sendAll(sock.get(), buf, run, {"sending a line", false});
    const std::size_t recv_value =
        serverlink::receive(sock.get(), buf, {"waiting for the reply to a line", false});
    if (wire::textContains(buf, recv_value, proto::kRst)) {
        std::printf("Got Timeout: Client and Connection getting closed!\n");
        sock.reset();
        std::exit(1);
    }
    // The reply goes out whole, NUL bytes included, past the stdio buffer. A
    // console that cannot take it loses it; a (void) cast would not silence
    // the unused-result warning of fortified builds.
    if (::write(STDOUT_FILENO, buf, recv_value) < 0) {
        return;
    }
}

// Returns the exit status for the end of console input: 0 only when every
// upload of the session was stored.
int runConsoleLoop(wire::Fd &sock, char (&buf)[proto::kReceiveBufferSize])
{
    console::Reader console;
    bool uploadFailed = false;
    for (;;) {
        const console::Line line = console.readLine(buf);
        if (line.length == 0) {
            sock.reset();
            return uploadFailed ? 1 : 0;
        }
        const std::size_t run = line.length;
        // The upload reads the line as typed; the split below changes it.
        const std::string typed(buf, run);
        (void)client::splitLine(buf, run);
        if (wire::textContains(buf, run, proto::kImageWord)) {
            const client::ImageRequest request = client::parseImageLine(typed.data(), typed.size());
            if (!upload::sendImage(sock.get(), buf, request, console)) {
                uploadFailed = true;
            }
        } else if (wire::textContains(buf, run, proto::kQuit)) {
            std::printf("Client and Connection getting closed!\n");
            serverlink::sendAll(sock.get(), proto::kQuit, {"sending quit", false});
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
    // Line buffering keeps redirected output current; every way out below
    // goes through exit, which flushes the rest.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ignoreBrokenPipe();
    const std::string_view name = client::programName(argc > 0 ? argv[0] : nullptr);
    const client::Arguments arguments = client::parseArguments(argc, argv);
    switch (arguments.what) {
    case client::Invocation::Help:
        printUsage(name);
        return 0;
    case client::Invocation::Version:
        std::printf("%.*s %s\n", static_cast<int>(name.size()), name.data(), IT_VERSION);
        return 0;
    case client::Invocation::Wrong:
        (void)std::fprintf(stderr, "usage: %.*s<hostname>\n", static_cast<int>(name.size()), name.data());
        return 2;
    case client::Invocation::Connect:
        break;
    }
    wire::Fd sock = serverlink::connectToServer(arguments.host, kAwaitingGreeting);
    keepConnectionAlive(sock.get());
    sendWithoutDelay(sock.get());
    char buf[proto::kReceiveBufferSize];
    showGreeting(sock.get(), buf);
    return runConsoleLoop(sock, buf);
}
