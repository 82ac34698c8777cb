// server: waits on the service port (or on the socket a service manager
// passes), serves every connection in a forked process of its own, answers
// console lines and stores uploaded images in the working directory.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Options.hpp"
#include "Wire.hpp"
#include "core/ServerIo.hpp"
#include "listen/Listener.hpp"
#include "listen/Manager.hpp"
#include "listen/ServicePort.hpp"
#include "log/Log.hpp"
#include "store/InterruptedStore.hpp"
#include "store/StoreProbe.hpp"

namespace {

// --help and --version answer on standard output and end with status 0; a
// command line the server does not understand is refused with the usage on
// standard error and status 2, before anything is opened.
server::ServerOptions readCommandLine(int argc, char *argv[])
{
    const server::ParsedOptions parsed = server::parseOptions(argc, argv);
    switch (parsed.action) {
    case server::OptionsAction::Serve:
        break;
    case server::OptionsAction::Help:
        (void)std::fputs(server::usageText(argv[0]).c_str(), stdout);
        std::exit(0);
    case server::OptionsAction::Version:
        std::printf("%s %s\n", "imgxfer-server", IT_VERSION);
        std::exit(0);
    case server::OptionsAction::Fail:
        (void)std::fputs(server::refusalLine(argv[0], parsed.error).c_str(), stderr);
        std::exit(2);
    }
    return parsed.options;
}

// The server writes its console text and its images and sends to clients; a
// broken log (a pipe whose reader left) or the file-size limit would end it
// by signal. Ignored, they become failed writes: a log line is dropped and an
// image is refused.
void surviveBrokenOutput()
{
    server::ignoreSignal(SIGPIPE, 0);
    server::ignoreSignal(SIGXFSZ, 0);
}

// A server started where it cannot store a file would answer every upload
// with "RST"; the operator hears of it at once, with the step that failed
// (permissions say too little: a read-only mount, a full disk or a store
// that lost its volume let no file in either). It still serves.
void warnIfUploadsCannotBeStored()
{
    const std::string failure = server::probeStore(".").failure;
    if (failure.empty()) {
        return;
    }
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        std::strncpy(cwd, ".", sizeof cwd - 1);
    }
    (void)std::fprintf(stderr,
                       "warning: uploads cannot be stored in the working directory %s: %s; "
                       "every upload will be refused\n",
                       cwd, failure.c_str());
}

// A service manager may have opened the port already and keeps it open
// while the server restarts, so that no client is refused meanwhile; its
// socket unit then says where the server listens, not --listen.
std::vector<wire::Fd> takeOrOpenListeners(const server::ServerOptions &options)
{
    std::vector<wire::Fd> listeners = server::passedListeners();
    if (listeners.empty()) {
        return server::openListeners(options.listen);
    }
    if (!options.listen.empty()) {
        (void)std::fprintf(stderr, "server: --listen is not used: the service manager passed the listening "
                                   "sockets (its socket unit's ListenStream= says where the server listens)\n");
    }
    return listeners;
}

} // namespace

int main(int argc, char *argv[])
{
    if (!wire::openMissingStandardDescriptors()) {
        return 1;
    }
    const server::ServerOptions options = readCommandLine(argc, argv);
    surviveBrokenOutput();
    server::LogLinks log;
    server::startLog(log, options);
    std::vector<wire::Fd> listeners = takeOrOpenListeners(options);
    wire::Fd signals = server::watchSignals();
    warnIfUploadsCannotBeStored();
    server::sweepDeadTemporaries();
    std::printf("server: waiting for connections...\n");
    server::tellManager(server::ManagerNews::Ready);
    server::acceptUntilStopped(listeners, signals, options, log);
}
