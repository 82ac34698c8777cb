// The client's decisions over console text, its command line, the lines it
// reports and the progress it shows, kept apart from the connection so they
// can be tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// ---- Command line ----

enum class Invocation { Connect, Help, Version, Wrong };

// --tls, and the files it may take: --ca-file=FILE (the authorities that
// vouch for the server, instead of the system's), --cert=FILE and
// --key=FILE (the client's own certificate and its key; without --key the
// key is read from the certificate's file).
struct TlsOptions {
    bool on = false;
    std::optional<std::string_view> caFile;
    std::optional<std::string_view> certFile;
    std::optional<std::string_view> keyFile;
};

struct Arguments {
    Invocation what = Invocation::Wrong;
    // For Connect: the host as given, an IPv6 literal without its brackets.
    std::string host;
    // Files to upload, in order; none: the console is read.
    std::vector<std::string_view> files;
    // --name=NAME, for a single file.
    std::optional<std::string_view> name;
    TlsOptions tls;
    // For Wrong: the first fault, as it follows "client: " on a line of its
    // own ("invalid option -- 'v'", "--name takes exactly one FILE").
    std::string fault;
};

// [OPTION]... HOST [FILE]...: -h/--help and -V/--version win over the
// rest (short options may be written together, as -hV); --name=NAME names
// the one file; "--" ends the options. An unknown option, --name without
// its "=NAME", no host, or --name without exactly one file is a wrong
// command line. So are the TLS files without --tls, --key without --cert,
// and any of them given twice or empty.
Arguments parseArguments(int argc, const char *const *argv);

// The program's name as it was called, without its directory.
std::string_view programName(const char *argv0);

// ---- Console lines ----

// A console line goes to the server in pieces of at most this many bytes.
inline constexpr std::size_t kMaxConsolePiece = 1024;

struct ConsolePiece {
    std::size_t length = 0; // bytes taken from the input; 0: more input is needed
    bool endsLine = false;  // the piece ends with its line's newline
};

// The next piece of console input at the start of `data`: up to and
// including the first newline, at most kMaxConsolePiece bytes. Until a
// newline or that many bytes are there, more input is needed, unless the
// input has ended (`atEnd`), when whatever is left is the last piece.
ConsolePiece nextConsolePiece(const char *data, std::size_t available, bool atEnd);

// Drops a carriage return just before the piece's final newline, as a
// Windows line end brings it. Returns the new length.
std::size_t dropCarriageReturn(char *piece, std::size_t length);

// ---- The tokens of a forwarded line ----

// The three tokens of a console chunk. Absent tokens are nullopt; present ones
// point into the chunk and never reach past the bytes read.
struct LineTokens {
    std::optional<std::string_view> command;
    std::optional<std::string_view> base;
    std::optional<std::string_view> extension;
};

// Splits the chunk in place like the standard tokenizer: the first token ends
// at a space, the second at a ".", the third at a newline; each delimiter that
// ends a token is overwritten with a NUL. The text ends at the chunk's first
// NUL or at `length`. This is what a forwarded line looks like on the wire.
LineTokens splitLine(char *chunk, std::size_t length);

// ---- The file of an upload ----

struct ImageRequest {
    // Everything after the space that ends the command word, up to the end
    // of the line (its newline left out); absent when nothing is there.
    std::optional<std::string_view> path;
    // From the file's own name (after the path's last "/"), leading dots
    // skipped: everything after the next "."; absent when there is none.
    std::optional<std::string_view> extension;
};

// Reads an upload line without changing it. Both views point into the
// chunk's text.
ImageRequest parseImageLine(const char *chunk, std::size_t length);

// The extension of a file: in its own name (after the path's last "/"),
// leading dots skipped, everything after the next "."; absent when there is
// none.
std::optional<std::string_view> fileExtension(std::string_view path);

// The file's own name: what follows the path's last "/".
std::string_view baseName(std::string_view path);

// The upload name is kept in a 30-byte field with its NUL, the extension in a
// 4-byte one.
inline constexpr std::size_t kMaxUploadNameLength = 29;
inline constexpr std::size_t kMaxExtensionLength = 3;

struct UploadName {
    std::string name;
    bool isDefault = false;
    bool tooLong = false;
    // The server would store it under its last part only.
    bool hasSlash = false;
};

// The name the user answered at the prompt, or "image" when the answer is a
// single byte or holds no text, followed by `filetype` (".jpg").
UploadName chooseUploadName(const char *answer, std::size_t length, std::string_view filetype);

// ---- Replies ----

enum class Verdict { None, Ack, Rst };

struct FoundVerdict {
    Verdict verdict = Verdict::None;
    // Offset just past the verdict word; what follows in the chunk belongs to
    // the next message.
    std::size_t end = 0;
};

// "ACK" anywhere in the chunk's text is an accept; otherwise "RST" anywhere
// is a reject.
FoundVerdict findVerdict(const char *chunk, std::size_t length);

// ---- A lost connection ----

enum class Loss {
    Closed, // the server ended the connection (0 bytes read)
    Reset,  // the server reset it
    Silent, // nothing came and nothing was taken for the whole bound
    Failed, // another failed read; `error` says which
};

// The one line (without its newline) that tells the user how the connection
// was lost and what the client was doing: `doing` is "waiting for the
// greeting", "sending the image data" and the like.
std::string describeLoss(Loss loss, int error, std::string_view doing, bool duringUpload,
                         int silenceSeconds);

// The one line (without its newline) for a Ctrl-C while `doing`; during an
// upload the connection has been reset, and `mayBeStored` tells that every
// byte of the data had left this host before.
std::string describeInterrupt(std::string_view doing, bool duringUpload, bool mayBeStored);

// ---- Progress of an upload ----

// One line for a terminal: the file's name, bytes the server has taken of
// the total, the percentage, the rate since the data began and the time
// left at that rate. The numbers keep their widths, so the line keeps its
// length while it is redrawn.
std::string formatProgress(std::string_view file, std::int64_t done, std::int64_t total, double elapsedSeconds);

// The line the meter leaves once the data is across: the file, its size,
// the average rate and the time it took.
std::string formatSummary(std::string_view file, std::int64_t total, double elapsedSeconds);

// Cut to fit a terminal `columns` wide without filling its last column: a
// line that reaches it leaves the cursor waiting to wrap, and the next
// "\r" or text then lands on the row below. Unchanged for 0 (width
// unknown).
std::string fitToWidth(std::string line, std::size_t columns);

} // namespace client
