// The client's TLS link, beside the plain one (ServerLink.hpp) and under the
// same exchange: OpenSSL's libssl verifies the server's certificate against
// the system's authorities or the named ones, and the certificate's name
// against the host the user typed, and carries the client's own certificate
// where one is given. Nothing here waits or reports: each call makes one
// step on a non-blocking socket and says what came of it, and the server
// link waits, bounds the time and turns a failure into its one line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ClientLogic.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace tlslink {

// The settings of every TLS session of this run, made before connecting so
// that a file that cannot be used needs no server to find out.
struct Prepared;

class Context {
public:
    Context() = default;
    Context(Context &&other) noexcept;
    Context &operator=(Context &&other) noexcept;
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    ~Context();
    // False when TLS is off.
    [[nodiscard]] bool on() const { return context_ != nullptr; }

private:
    friend struct Prepared prepare(const client::TlsOptions &options);
    friend class Session;
    ssl_ctx_st *context_ = nullptr;
    bool certificateGiven_ = false;
};

struct Prepared {
    Context context;
    // Why the options cannot be used, as it follows "client: HOST port
    // 26386: "; empty when they can.
    std::string failure;
};

// Off when `options` say no TLS. The server is verified against the
// authorities of --ca-file, or the system's without it; --cert and --key
// are loaded and checked to belong together.
Prepared prepare(const client::TlsOptions &options);

// What came of one step.
enum class Status {
    Done,      // the step completed (`bytes` moved, for reads and writes)
    WantRead,  // nothing yet: wait until the socket is readable
    WantWrite, // nothing yet: wait until the socket takes more
    Closed,    // the server ended the session (a clean close or a cut one)
    Reset,     // the connection was reset
    Failed,    // a failed system call; `error` says which
    Refused,   // TLS itself failed: `words` say why, as the line's end
};

struct Io {
    Status status = Status::Failed;
    std::size_t bytes = 0;
    int error = 0;
    std::string words;
};

// One session over a connected socket, which it makes non-blocking.
class Session {
public:
    // `host` as the user typed it, brackets left off: a name is sent to the
    // server (SNI) and checked against the certificate's names, an address
    // is checked against its addresses.
    Session(const Context &context, int sock, const std::string &host);
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();
    // Why the session could not be set up; empty when it could.
    [[nodiscard]] const std::string &failure() const { return failure_; }

    // One step of the handshake.
    Io handshake();
    // At most `length` bytes of the server's data.
    Io read(void *buffer, std::size_t length);
    // Whether data or an end is there to read, without taking it: Done when
    // data is, WantRead when only the protocol's own messages came.
    Io peek();
    // Writes from `data`, at most one record. A record the socket took only
    // in part is kept and finished by the next write, whatever it brings:
    // WantWrite until then, and Done with the record's bytes once the
    // write that finishes it is the caller's retry of the same bytes.
    Io write(const void *data, std::size_t length);
    // Data already decrypted and waiting, which no poll of the socket shows.
    [[nodiscard]] bool buffered() const;

private:
    Io outcome(int result, int error, bool handshaking);

    ssl_st *ssl_ = nullptr;
    bool certificateGiven_ = false;
    std::string host_;
    std::string failure_;
    std::vector<unsigned char> pending_;
    const void *pendingFrom_ = nullptr;
};

} // namespace tlslink
