#include "log/Log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "log/LogWrite.hpp"

namespace server {
namespace {

// This process's log. The standard streams it stands for are the
// process's own, whoever writes to them, so it is found from there too.
LogLinks *theLog = nullptr;

// How often the listener looks for summaries that are due.
constexpr std::chrono::seconds kSummaryInterval{1};
// The lines about a new connection, with both addresses and ports.
constexpr std::size_t kConnectionLinesSize = std::size_t{4} * INET6_ADDRSTRLEN + 144;

template <typename T> T *mapShared()
{
    void *page = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return page == MAP_FAILED ? nullptr : static_cast<T *>(page);
}

// Who a piece of text is from, as the budget counts it.
struct Source {
    bool budgeted = false;            // a client's: counted (else the server's own)
    const SourceBlock *block = nullptr; // the listener's, by the client's block
    std::string_view blockName;       // a certificate's block: how summaries name it
    LogShare *share = nullptr;        // or a serving process's account
    std::string_view token;
};

bool startsWith(std::string_view line, std::string_view start) { return line.substr(0, start.size()) == start; }

void writeText(LogLinks &links, LogStream stream, const Source &source, std::string_view text)
{
    const bool serving = links.tokenSize > 0 && source.token.data() == links.token;
    if (serving) {
        // Counted from the fixed lines every upload writes, whatever the
        // budget then does with them.
        for (std::size_t at = 0; at < text.size();) {
            const std::string_view rest = text.substr(at);
            links.uploadsBegun += startsWith(rest, kMetadataLine) ? 1 : 0;
            links.uploadsStored += startsWith(rest, kStoredLine) ? 1 : 0;
            const std::size_t end = rest.find('\n');
            at = end == std::string_view::npos ? text.size() : at + end + 1;
        }
    }
    if (outputOf(links, stream).kind == LogOutputKind::None || text.empty()) {
        return;
    }
    const Stamp stamp = stampNow(links);
    const LogClock::time_point now = LogClock::now();
    Batch batch;
    beginBatch(links, stream, batch, stamp);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view line = text.substr(0, length);
        text.remove_prefix(length);
        // Cut to what reaches a pipe in one piece.
        const std::size_t prefix = stamp.size + source.token.size();
        const bool cut = prefix + line.size() > kMaxLogLine;
        const bool ended = line.back() == '\n';
        if (cut) {
            line = line.substr(0, kMaxLogLine - prefix - kCutMark.size() - 1);
        }
        const std::size_t bytes = prefix + line.size() + (cut ? kCutMark.size() + (ended ? 1 : 0) : 0);
        if (source.budgeted && links.budget.shares != nullptr) {
            const LogKind kind = kindOfLine(line);
            const LineVerdict verdict =
                source.block != nullptr
                    ? admitLine(links.budget, *source.block, kind, bytes, now, source.blockName)
                    : admitLine(links.budget, source.share, kind, bytes, now, alwaysWritten(line));
            if (verdict != LineVerdict::Write) {
                continue;
            }
        }
        if (batch.bytes + bytes > kMaxLogLine || batch.count + kPiecesPerLine > kPiecesPerWrite) {
            flush(links, stream, batch);
        }
        add(batch, stamp.text, stamp.size);
        add(batch, source.token.data(), source.token.size());
        add(batch, line.data(), line.size());
        if (cut) {
            add(batch, kCutMark.data(), kCutMark.size());
            add(batch, "\n", ended ? 1 : 0);
        }
        endLine(batch);
    }
    flush(links, stream, batch);
}

// A process's own text: a serving process's is its connection's.
void writeFromProcess(LogLinks &links, LogStream stream, std::string_view text)
{
    Source source;
    if (links.tokenSize > 0) {
        source.budgeted = true;
        source.share = links.share;
        source.token = {links.token, links.tokenSize};
    }
    writeText(links, stream, source, text);
}

ssize_t writeFromStdio(void *cookie, const char *data, std::size_t size)
{
    if (theLog != nullptr) {
        writeFromProcess(*theLog, cookie == &theLog->err ? LogStream::Err : LogStream::Out, {data, size});
    }
    // Taken, whatever became of it: a log that fails never fails the caller.
    return static_cast<ssize_t>(size);
}

// The standard streams' buffers: a line is handed to the log once it is
// whole (puts writes its newline apart), and a line kept back (a text that
// ends without one) is handed over as the process ends.
char outBuffer[kMaxLogLine];
char errBuffer[kMaxLogLine];

// The standard streams, line-buffered, hand the log whole lines.
void pointStandardStreamsAtTheLog(LogLinks &links)
{
    cookie_io_functions_t io{};
    io.write = writeFromStdio;
    FILE *out = ::fopencookie(&links.out, "w", io);
    FILE *err = ::fopencookie(&links.err, "w", io);
    if (out == nullptr || err == nullptr) {
        std::perror("server: log: fopencookie");
        return;
    }
    (void)std::setvbuf(out, outBuffer, _IOLBF, sizeof outBuffer);
    (void)std::setvbuf(err, errBuffer, _IOLBF, sizeof errBuffer);
    (void)std::fflush(stdout);
    stdout = out;
    stderr = err;
}

void tellLost(LogLinks &links)
{
    for (const LogStream stream : {LogStream::Out, LogStream::Err}) {
        if (outputOf(links, stream).kind == LogOutputKind::None) {
            continue;
        }
        Batch batch;
        beginBatch(links, stream, batch, stampNow(links));
        flush(links, stream, batch);
    }
}

void tellSummaries(LogLinks &links, bool final)
{
    if (links.budget.shares == nullptr) {
        return;
    }
    for (const std::string &line : dueLines(links.budget, LogClock::now(), final)) {
        writeText(links, LogStream::Out, Source{}, line);
    }
}

static_assert(ServerOptions{}.logBudgetBytes == kWholeLogBytesPerMinute);

} // namespace

void startLog(LogLinks &links, const ServerOptions &options)
{
    links.timestamps = options.logTimestamps;
    links.out = outputFor(STDOUT_FILENO);
    links.err = outputFor(STDERR_FILENO);
    // Shared before the first fork, so that every process of the server
    // counts against the same accounts and tells of the same lost lines.
    if (LogShares *shares = mapShared<LogShares>(); shares != nullptr) {
        links.budget = LogBudget{shares};
    } else {
        std::perror("server: log: mmap");
        links.budget = LogBudget{};
    }
    links.budget.wholeBytesPerMinute = options.logBudgetBytes;
    auto *shared = mapShared<LogSharedState>();
    if (shared == nullptr) {
        std::perror("server: log: mmap");
        std::exit(1);
    }
    links.shared = new (shared) LogSharedState{};
    links.nextSummaries = LogClock::now() + kSummaryInterval;
    theLog = &links;
    pointStandardStreamsAtTheLog(links);
}

// The lines about a new connection: "server: got connection from
// ADDRESS\n" and the one with its port (and its certificate's name), into
// `lines` (kConnectionLinesSize bytes, and kMaxCertificateText more with a
// certificate); where the second begins.
std::size_t connectionLines(char *lines, const PeerAddress &client, const PeerAddress *balancer,
                            std::string_view certificate, std::size_t &length)
{
    constexpr std::string_view kGotConnection = "server: got connection from ";
    const std::size_t size = kConnectionLinesSize + (certificate.empty() ? 0 : kMaxCertificateText);
    std::size_t at = kGotConnection.copy(lines, kGotConnection.size());
    const std::size_t address = ::strnlen(client.text, sizeof client.text);
    std::memcpy(lines + at, client.text, address);
    at += address;
    lines[at++] = '\n';
    const std::size_t second = at;
    at += formatConnectionLine(lines + at, size - at, client.text, client.port,
                               balancer != nullptr ? std::string_view{balancer->text} : std::string_view{},
                               balancer != nullptr ? balancer->port : 0U, certificate);
    length = at;
    return second;
}


void prepareServingLog(LogLinks &links, const SourceBlock &block, const PeerAddress &client,
                       const PeerAddress *balancer, bool announce, std::string_view certificate)
{
    const LogClock::time_point now = LogClock::now();
    const std::string name = certificateSource(certificate);
    links.share = links.budget.shares != nullptr ? holdShare(links.budget, block, now, name) : nullptr;
    links.announce = announce;
    links.balancer = balancer;
    links.certificate = certificate;
    links.connectionVerdicts[0] = links.connectionVerdicts[1] = LineVerdict::Write;
    if (!announce || links.share == nullptr) {
        return;
    }
    // Counted as they will be written, the token at its longest; the name
    // as it will stand in the second line, without writing it here.
    char lines[kConnectionLinesSize];
    std::size_t length = 0;
    const std::size_t second = connectionLines(lines, client, balancer, {}, length);
    length += formatCertificate(nullptr, 0, certificate);
    const std::size_t prefix = (links.timestamps ? kLogTimestampSize : 0) + kLogTokenSize - 1;
    links.connectionVerdicts[0] = admitLine(links.budget, links.share, LogKind::Connection, prefix + second, now, false);
    links.connectionVerdicts[1] =
        admitLine(links.budget, links.share, kindOfLine({lines + second, length - second}), prefix + length - second,
                  now, false);
}

void joinLogAsServing(LogLinks &links, const PeerAddress &client)
{
    links.tokenSize = formatLogToken(links.token, static_cast<long>(::getpid()));
    if (links.certificate.empty()) {
        (void)formatClient(links.client, sizeof links.client, client.text, client.port);
    } else {
        links.namedClient.resize(sizeof links.client + kMaxCertificateText);
        links.namedClient.resize(formatClient(links.namedClient.data(), links.namedClient.size(), client.text,
                                              client.port, links.certificate));
    }
    links.since = LogClock::now();
    if (!links.announce) {
        return;
    }
    char stack[kConnectionLinesSize];
    const LineRoom room(stack, sizeof stack, links.certificate.empty() ? 0 : 1);
    char *const lines = room.data();
    std::size_t length = 0;
    const std::size_t second = connectionLines(lines, client, links.balancer, links.certificate, length);
    // Counted already, by the listener.
    Source source;
    source.token = {links.token, links.tokenSize};
    const std::string_view first{lines, second};
    const std::string_view port{lines + second, length - second};
    if (links.connectionVerdicts[0] == LineVerdict::Write && links.connectionVerdicts[1] == LineVerdict::Write) {
        writeText(links, LogStream::Out, source, {lines, length});
    } else if (links.connectionVerdicts[0] == LineVerdict::Write) {
        writeText(links, LogStream::Out, source, first);
    } else if (links.connectionVerdicts[1] == LineVerdict::Write) {
        writeText(links, LogStream::Out, source, port);
    }
}

void servingLogStarted(LogLinks &links, pid_t pid)
{
    if (pid < 0 && links.share != nullptr && links.share->holders > 0) {
        --links.share->holders;
    }
    links.share = nullptr;
    links.balancer = nullptr;
    links.certificate = {};
}

void logAbout(LogLinks &links, const SourceBlock &block, LogStream stream, std::string_view line,
              std::string_view certificate)
{
    Source source;
    source.budgeted = true;
    source.block = &block;
    const std::string name = certificateSource(certificate);
    source.blockName = name;
    writeText(links, stream, source, line);
}

void logConnectionEnd(std::string_view how)
{
    if (theLog == nullptr || theLog->tokenSize == 0) {
        return;
    }
    LogLinks &links = *theLog;
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(LogClock::now() - links.since);
    char stack[sizeof links.client + 160];
    const LineRoom room(stack, sizeof stack, links.certificate.empty() ? 0 : 1);
    const std::string_view client = links.certificate.empty() ? std::string_view{links.client} : links.namedClient;
    const std::size_t length = formatConnectionEndLine(room.data(), room.size(), client, how, lasted.count(),
                                                       links.uploadsStored, links.uploadsBegun - links.uploadsStored);
    writeFromProcess(links, LogStream::Out, {room.data(), length});
}

void logServingEnded(LogLinks &links, const SourceBlock &block)
{
    if (links.budget.shares != nullptr) {
        releaseShare(links.budget, block);
    }
}

int millisecondsToLogWork(const LogLinks &links)
{
    const bool lost = links.shared != nullptr && (links.shared->streams[0].lost.load(std::memory_order_relaxed) > 0 ||
                                                  links.shared->streams[1].lost.load(std::memory_order_relaxed) > 0);
    if (!lost && (links.budget.shares == nullptr || !budgetHolds(links.budget))) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(links.nextSummaries - LogClock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::chrono::milliseconds{kSummaryInterval}.count()));
}

void tendLog(LogLinks &links)
{
    const LogClock::time_point now = LogClock::now();
    if (now < links.nextSummaries) {
        return;
    }
    links.nextSummaries = now + kSummaryInterval;
    tellLost(links);
    tellSummaries(links, false);
}

void tellLogBeforeTheEnd(LogLinks &links)
{
    tellSummaries(links, true);
    tellLost(links);
}

} // namespace server
