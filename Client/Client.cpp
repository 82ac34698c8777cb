// client: connects to a server by host name, shows its greeting, forwards
// console lines and uploads image files under a name the user types; or,
// given files on its command line, uploads each of them in turn and ends.

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ClientLogic.hpp"
#include "Printable.hpp"
#include "Console.hpp"
#include "Interrupts.hpp"
#include "Protocol.hpp"
#include "ServerConnect.hpp"
#include "ServerLink.hpp"
#include "TlsLink.hpp"
#include "Upload.hpp"
#include "Wire.hpp"

namespace {

void printUsage(std::string_view name)
{
    const int width = static_cast<int>(name.size());
    std::printf("usage: %.*s [OPTION]... HOST [FILE]...\n"
                "\n"
                "Connects to the image server on HOST (a name, an IPv4 or an IPv6 address,\n"
                "bracketed or not; TCP port %d).\n"
                "\n"
                "With FILEs, uploads each in turn under its own file name and ends; one\n"
                "line per stored file on standard output, one per failed file on standard\n"
                "error. Without, shows the server's greeting and reads console lines:\n"
                "  image <file>  uploads the file under a name asked for next\n"
                "  quit          ends the client (exit status 1)\n"
                "  any other     is sent to the server, and its answer shown\n"
                "\n"
                "  --name=NAME    store the one FILE as NAME, its extension added\n"
                "  --tls          speak TLS, verifying the server's certificate against the\n"
                "                 system's authorities and its name against HOST\n"
                "  --ca-file=FILE verify it against the authorities in FILE instead\n"
                "  --cert=FILE    the client's own certificate, for a server that asks\n"
                "  --key=FILE     its private key (default: in the --cert FILE)\n"
                "  -h, --help     show this help and end\n"
                "  -V, --version  show the version and end\n"
                "  --             end of the options\n"
                "\n"
                "Exit status: 0 when every upload was stored; 1 when one was not, the\n"
                "connection was lost, the server was busy or the name could not be looked\n"
                "up now; 2 for a wrong command line or a host name that does not exist.\n",
                width, name.data(), static_cast<int>(proto::kPort));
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
// How long a server that sent something else than its greeting is given to
// close, as a server without a place for the client does at once.
constexpr int kBusyCloseMilliseconds = 2000;

[[noreturn]] void reportBusy(const serverlink::Link &link)
{
    serverlink::reportProblem(link, "the server is busy: it closed the connection without its greeting; try again later");
}

// The server speaks first. Anything but its greeting, followed by the
// server closing, is a server that had no place for this client (it says
// so in a line of its own): shown as it came, and the end. Only a person at
// the console is `shown` the text. False when the text was not the greeting
// but the server stayed.
bool awaitGreeting(const serverlink::Link &link, char (&buf)[proto::kReceiveBufferSize], bool shown)
{
    const std::string_view greeting = proto::kGreeting.substr(0, proto::kGreeting.size() - 1);
    const serverlink::Clock::time_point deadline =
        serverlink::Clock::now() + std::chrono::seconds(serverlink::kSilenceSeconds);
    std::string got;
    for (;;) {
        const std::size_t n = serverlink::receiveBy(link, buf, kAwaitingGreeting, deadline, true);
        if (n == 0) {
            if (got.empty()) {
                serverlink::reportProblem(link, "the server closed the connection while waiting for the greeting");
            }
            reportBusy(link);
        }
        got.append(buf, n);
        const std::string_view text = wire::chunkText(got.data(), got.size());
        const bool whole = text.size() >= greeting.size() && text.substr(0, greeting.size()) == greeting;
        // Until the greeting is whole, a piece of it may be all there is yet.
        if (!whole && text.size() == got.size() && greeting.substr(0, text.size()) == text) {
            continue;
        }
        if (shown) {
            std::printf("%s", printable::forTerminal(text).c_str());
        }
        if (whole) {
            return true;
        }
        // A server without a place closes right after its line.
        if (serverlink::closedByServer(link, kBusyCloseMilliseconds)) {
            reportBusy(link);
        }
        return false;
    }
}

void forwardLine(wire::Fd &sock, const serverlink::Link &link, char (&buf)[proto::kReceiveBufferSize],
                 std::size_t run)
{
    serverlink::sendAll(link, buf, run, {"sending a line", false});
    const std::size_t recv_value = serverlink::receive(link, buf, {"waiting for the reply to a line", false});
    if (wire::textContains(buf, recv_value, proto::kRst)) {
        std::printf("Got Timeout: Client and Connection getting closed!\n");
        sock.reset();
        std::exit(1);
    }
    // The reply goes out as the person may see it: what would be a command
    // to the terminal shown as text, the NULs that end messages left out.
    const std::string shown = printable::forTerminal({buf, recv_value});
    std::printf("%s", shown.c_str());
    // A reply need not end its line; it is shown when it comes all the same.
    (void)std::fflush(stdout);
}

// Returns the exit status for the end of console input: 0 only when every
// upload of the session was stored.
int runConsoleLoop(wire::Fd &sock, const serverlink::Link &link, char (&buf)[proto::kReceiveBufferSize],
                   bool greeted)
{
    console::Reader console(link.interrupts);
    bool uploadFailed = false;
    for (;;) {
        const console::Line line = console.readLine(buf);
        if (line.interrupted) {
            sock.reset();
            interrupts::endAsInterrupted();
        }
        if (line.length == 0) {
            if (!greeted && serverlink::closedByServer(link, 0)) {
                reportBusy(link);
            }
            sock.reset();
            return uploadFailed ? 1 : 0;
        }
        const std::size_t run = line.length;
        // The upload reads the line as typed; the split below changes it.
        const std::string typed(buf, run);
        (void)client::splitLine(buf, run);
        if (wire::textContains(buf, run, proto::kImageWord)) {
            const client::ImageRequest request = client::parseImageLine(typed.data(), typed.size());
            if (!upload::sendImage(link, buf, request, console)) {
                uploadFailed = true;
            }
        } else if (wire::textContains(buf, run, proto::kQuit)) {
            std::printf("Client and Connection getting closed!\n");
            serverlink::sendAll(link, proto::kQuit, {"sending quit", false});
            sock.reset();
            std::exit(1);
        } else if (wire::textContains(buf, run, proto::kSendMetadata)) {
            // The server would take this line for the start of an upload and
            // wait for a name that never comes.
            std::printf("Not sent: \"snd_metadata\" starts uploads only; use image <file>.<extension>\n");
        } else {
            forwardLine(sock, link, buf, run);
        }
    }
}

// Uploads each file of the command line in turn; 0 only when every one
// was stored.
int uploadFiles(const serverlink::Link &link, char (&buf)[proto::kReceiveBufferSize],
                const client::Arguments &arguments)
{
    int status = 0;
    const std::optional<std::string> name =
        arguments.name ? std::optional<std::string>(std::string(*arguments.name)) : std::nullopt;
    for (const std::string_view file : arguments.files) {
        const std::string path(file);
        const upload::Result result = upload::sendFile(link, buf, path, name);
        const std::string shown = printable::forTerminal(path);
        if (result.stored) {
            std::printf("%s: stored as %s, %d bytes\n", shown.c_str(), printable::forTerminal(result.name).c_str(),
                        static_cast<int>(result.size));
        } else {
            (void)std::fflush(stdout);
            (void)std::fprintf(stderr, "%s: %s: %s\n", link.program.c_str(), shown.c_str(), result.why.c_str());
            status = 1;
        }
    }
    return status;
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
        (void)std::fprintf(stderr,
                           "%.*s: %s\n"
                           "usage: %.*s [OPTION]... HOST [FILE]...\n"
                           "Try '%.*s --help' for more information.\n",
                           static_cast<int>(name.size()), name.data(), arguments.fault.c_str(),
                           static_cast<int>(name.size()), name.data(), static_cast<int>(name.size()), name.data());
        return 2;
    case client::Invocation::Connect:
        break;
    }
    const std::string who = serverlink::describeTarget(name, arguments.host);
    const tlslink::Context tls = serverlink::prepareTls(arguments.tls, who);
    wire::Fd sock = serverlink::connectToServer(arguments.host, name, kAwaitingGreeting);
    keepConnectionAlive(sock.get());
    sendWithoutDelay(sock.get());
    const std::unique_ptr<tlslink::Session> session =
        serverlink::startTls(tls, sock.get(), arguments.host, who, kAwaitingGreeting);
    // From here on a Ctrl-C at the console's terminal is the console's to
    // judge; while connecting it ends the client at once.
    const interrupts::Watch watch(arguments.files.empty() && ::isatty(STDIN_FILENO) == 1);
    const serverlink::Link link{sock.get(), who, std::string(name), session.get(), watch.fd()};
    char buf[proto::kReceiveBufferSize];
    // The greeting is for a person at the console.
    const bool greeted = awaitGreeting(link, buf, arguments.files.empty());
    if (!arguments.files.empty()) {
        return uploadFiles(link, buf, arguments);
    }
    return runConsoleLoop(sock, link, buf, greeted);
}
