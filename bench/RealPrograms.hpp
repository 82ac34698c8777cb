// Drivers of the real programs: the server (and any program that listens
// like it) started in a directory of its own, the real client driven through
// its console, and a raw sender that speaks the protocol the way the client
// does but sends from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "BenchCommon.hpp"

namespace bench {

// A listening program, started in `workDir` with its output in files under
// `logDir` and waited for until it listens on `port`. When it goes, its
// serving processes get a moment to end with their connections, then the
// listener is stopped by its PID.
class ServerProcess {
public:
    ServerProcess(const std::vector<std::string> &argv, std::uint16_t port, const std::string &workDir,
                  const std::string &logDir);
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess();
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The real client, connected and greeted, fed one console line at a time as
// a user would.
class ClientProcess {
public:
    ClientProcess(const std::string &binary, const std::string &cwd, Clock::time_point deadline);
    // The same for a command line of its own (options, another host, the
    // client run in another network namespace).
    ClientProcess(const std::vector<std::string> &argv, const std::string &cwd, Clock::time_point deadline);
    ClientProcess(const ClientProcess &) = delete;
    ClientProcess &operator=(const ClientProcess &) = delete;
    ~ClientProcess();
    // One upload of `file` under `name`; returns the seconds from the
    // `image` line to the success line, the client's reading of the file
    // included.
    double upload(const std::string &file, const std::string &name, Clock::time_point deadline);
    // Ends the console; the client must then end by itself.
    void finish();

private:
    void write(std::string_view text);
    // Waits for `text` in what the client printed after the last match.
    void waitFor(std::string_view text, Clock::time_point deadline);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
    std::size_t scanned_ = 0;
};

struct UploadTimes {
    double greeted = 0;  // greeting read
    double accepted = 0; // first "ACK": metadata done
    double sent = 0;     // last data byte written
    double stored = 0;   // final "ACK"
    int connects = 0;    // connects made, including those never greeted
};

// One upload to the real server on a fresh connection, timed from `start`.
// With `sendUpTo` below the size only that many data bytes go, and the
// connection is handed to the caller through `keep` for the rest.
UploadTimes rawUpload(const std::string &name, const std::vector<char> &bytes, Clock::time_point start,
                      Sender sender = Sender::NoDelay, wire::Fd *keep = nullptr,
                      std::size_t sendUpTo = SIZE_MAX);

// One upload on a greeted connection, to the real server or to the plain
// one that speaks its exchange, reading the file from disk in the client's
// pieces as it goes, as the client does; returns the seconds it took.
double lockStepUploadFromFile(int fd, const std::string &name, const std::string &path, Clock::time_point deadline);

// The final verdict of an upload whose last bytes the caller sent.
void expectAck(int fd, Clock::time_point deadline, const char *what);

} // namespace bench
