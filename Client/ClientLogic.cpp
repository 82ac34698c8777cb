#include "ClientLogic.hpp"

#include <cstdio>
#include <cstring>

#include "Protocol.hpp"
#include "Wire.hpp"

namespace client {
namespace {

// One step of the tokenizer over text[pos, end): skips leading delimiters,
// then takes the token up to the next delimiter, which becomes a NUL.
std::optional<std::string_view> nextToken(char *text, std::size_t end, std::size_t &pos, char delimiter)
{
    // Runs of the delimiter count as one, so no empty token is returned; text holding nothing but
    // delimiters gives nullopt.
    while (pos < end && text[pos] == delimiter) {
        ++pos;
    }
    if (pos >= end) {
        return std::nullopt;
    }
    const std::size_t start = pos;
    while (pos < end && text[pos] != delimiter) {
        ++pos;
    }
    const std::string_view token{text + start, pos - start};
    // A token that runs to the end has no delimiter to overwrite, and writing there would touch a
    // byte outside the text. Otherwise pos moves past the NUL, where the next call starts,
    // possibly with another delimiter.
    if (pos < end) {
        text[pos] = '\0';
        ++pos;
    }
    return token;
}

// "1.5 MiB" and the like, for sizes and rates a person reads at a glance.
std::string humanBytes(double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB"};
    std::size_t unit = 0;
    // From 1000 on the next unit, so a number never takes more than three
    // digits before its point and the meter keeps its width.
    while (bytes >= 1000.0 && unit + 1 < sizeof units / sizeof units[0]) {
        // 1000 bytes become 0.98 of the next unit and print as "1.0 KiB". The loop stops at GiB,
        // so larger values just grow in digits.
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        (void)std::snprintf(text, sizeof text, "%.0f %s", bytes, units[unit]);
    } else {
        (void)std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    }
    return text;
}

std::string minutesAndSeconds(double seconds)
{
    // Beyond 99 hours the estimate means nothing.
    constexpr double kLongest = 99.0 * 3600.0;
    // Adding 0.5 rounds to the nearest second: 59.6 becomes 60 and prints as "1:00". The limit is
    // applied before the cast, so a huge estimate can't overflow the long.
    const auto whole = static_cast<long>(seconds < kLongest ? seconds + 0.5 : kLongest);
    char text[32];
    if (whole >= 3600) {
        (void)std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        (void)std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

// One of the TLS options, taken into `tls`: nullopt when `given` is none of
// them; false when it is one, but empty or given twice.
std::optional<bool> takeTlsOption(std::string_view given, TlsOptions &tls)
{
    if (given == "--tls") {
        const bool first = !tls.on;
        tls.on = true;
        return first;
    }
    const struct {
        std::string_view prefix;
        std::optional<std::string_view> &file;
    } files[] = {{"--ca-file=", tls.caFile}, {"--cert=", tls.certFile}, {"--key=", tls.keyFile}};
    for (const auto &option : files) {
        if (given.substr(0, option.prefix.size()) == option.prefix) {
            const std::string_view file = given.substr(option.prefix.size());
            const bool fits = !file.empty() && !option.file;
            option.file = file;
            return fits;
        }
    }
    return std::nullopt;
}

// Why a TLS option that takeTlsOption took was wrong.
std::string tlsOptionFault(std::string_view given)
{
    if (given == "--tls") {
        return "--tls is given twice";
    }
    const std::string_view option = given.substr(0, given.find('='));
    if (given.size() == option.size() + 1) {
        return std::string(option) + " takes a FILE after its '='";
    }
    return std::string(option) + " is given twice";
}

// The files go with --tls, and a key with its certificate.
bool tlsOptionsFit(const TlsOptions &tls)
{
    const bool files = tls.caFile || tls.certFile || tls.keyFile;
    return (tls.on || !files) && (tls.certFile || !tls.keyFile);
}

} // namespace

namespace {

// What a long option (beginning with "--") asks for; a fault when it is
// none the client takes. `next` is the argument after it, if any.
void takeLongOption(std::string_view given, const char *next, Arguments &arguments, bool &help, bool &version,
                    std::string &fault)
{
    const auto faultOnce = [&fault](std::string text) {
        if (fault.empty()) {
            fault = std::move(text);
        }
    };
    constexpr std::string_view kName = "--name=";
    if (given == "--help") {
        help = true;
    } else if (given == "--version") {
        version = true;
    } else if (given.substr(0, kName.size()) == kName) {
        if (given.size() == kName.size()) {
            faultOnce("--name takes a NAME after its '='");
        } else if (arguments.name) {
            faultOnce("--name is given twice");
        } else {
            arguments.name = given.substr(kName.size());
        }
    } else if (given == "--name") {
        // As --name=NAME only: a NAME apart from it could be taken for the
        // HOST, or the HOST for it.
        const bool word = next != nullptr && *next != '\0' && *next != '-';
        faultOnce("--name takes its NAME joined by '=': --name=" + std::string(word ? next : "NAME"));
    } else if (const std::optional<bool> taken = takeTlsOption(given, arguments.tls)) {
        if (!*taken) {
            faultOnce(tlsOptionFault(given));
        }
    } else if (given == "--ca-file" || given == "--cert" || given == "--key") {
        faultOnce(std::string(given) + " takes its FILE joined by '=': " + std::string(given) + "=FILE");
    } else if (given.substr(0, 6) == "--tls=") {
        faultOnce("--tls takes no value");
    } else {
        faultOnce("unrecognized option '" + std::string(given) + "'");
    }
}

// Short options, one or several after one "-" (-h, -V, -hV).
void takeShortOptions(std::string_view given, bool &help, bool &version, std::string &fault)
{
    if (given.size() == 1) {
        if (fault.empty()) {
            fault = "invalid argument '-': standard input is neither a HOST nor a FILE";
        }
        return;
    }
    for (const char letter : given.substr(1)) {
        if (letter == 'h') {
            help = true;
        } else if (letter == 'V') {
            version = true;
        } else if (fault.empty()) {
            fault = std::string("invalid option -- '") + letter + "'";
        }
    }
}

} // namespace

Arguments parseArguments(int argc, const char *const *argv)
{
    Arguments arguments;
    std::vector<std::string_view> operands;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    std::string fault;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view given = argv[i];
        if (optionsEnded || given.empty() || given.front() != '-') {
            operands.push_back(given);
        } else if (given == "--") {
            optionsEnded = true;
        } else if (given.substr(0, 2) == "--") {
            takeLongOption(given, i + 1 < argc ? argv[i + 1] : nullptr, arguments, help, version, fault);
        } else {
            takeShortOptions(given, help, version, fault);
        }
    }
    if (help) {
        arguments.what = Invocation::Help;
        return arguments;
    }
    if (version) {
        arguments.what = Invocation::Version;
        return arguments;
    }
    if (fault.empty() && operands.empty()) {
        fault = "no HOST given";
    }
    if (fault.empty() && operands.front().empty()) {
        fault = "the HOST is empty";
    }
    if (fault.empty() && arguments.name && operands.size() != 2) {
        fault = "--name takes exactly one FILE";
    }
    if (fault.empty() && !tlsOptionsFit(arguments.tls)) {
        fault = arguments.tls.on ? "--key goes with --cert" : "--ca-file, --cert and --key go with --tls";
    }
    if (!fault.empty()) {
        arguments.fault = std::move(fault);
        return arguments;
    }
    std::string_view host = operands.front();
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    arguments.what = Invocation::Connect;
    arguments.host.assign(host);
    arguments.files.assign(operands.begin() + 1, operands.end());
    return arguments;
}

std::string_view programName(const char *argv0)
{
    if (argv0 == nullptr || *argv0 == '\0') {
        return "client";
    }
    const std::string_view called = argv0;
    const std::size_t slash = called.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? called : called.substr(slash + 1);
    return name.empty() ? std::string_view{"client"} : name;
}

ConsolePiece nextConsolePiece(const char *data, std::size_t available, bool atEnd)
{
    const std::size_t window = available < kMaxConsolePiece ? available : kMaxConsolePiece;
    const void *newline = std::memchr(data, '\n', window);
    if (newline != nullptr) {
        return {static_cast<std::size_t>(static_cast<const char *>(newline) - data) + 1, true};
    }
    if (window == kMaxConsolePiece || atEnd) {
        // At the end of input with nothing left, the length is 0, the same as when more input is
        // needed; the caller tells the two apart by knowing that the input has ended.
        return {window, false};
    }
    return {};
}

std::size_t dropCarriageReturn(char *piece, std::size_t length)
{
    if (length >= 2 && piece[length - 1] == '\n' && piece[length - 2] == '\r') {
        piece[length - 2] = '\n';
        return length - 1;
    }
    return length;
}

LineTokens splitLine(char *chunk, std::size_t length)
{
    // The end is measured before any token is cut, because the NULs written below would otherwise
    // shorten the text.
    const std::size_t end = wire::chunkText(chunk, length).size();
    std::size_t pos = 0;
    LineTokens tokens;
    tokens.command = nextToken(chunk, end, pos, ' ');
    if (tokens.command) {
        // "image cat.jpg" and a newline give "image", "cat" and "jpg". Only the space after the
        // command is consumed, so further spaces stay at the front of this token.
        tokens.base = nextToken(chunk, end, pos, '.');
    }
    if (tokens.base) {
        tokens.extension = nextToken(chunk, end, pos, '\n');
    }
    return tokens;
}

ImageRequest parseImageLine(const char *chunk, std::size_t length)
{
    std::string_view text = wire::chunkText(chunk, length);
    text = text.substr(0, text.find('\n'));
    ImageRequest request;
    const std::size_t command = text.find_first_not_of(' ');
    if (command == std::string_view::npos) {
        return request;
    }
    const std::size_t space = text.find(' ', command);
    // Only one space separates command and path; any more belong to the path, since a file name
    // may begin with a space.
    if (space == std::string_view::npos || space + 1 == text.size()) {
        return request;
    }
    const std::string_view path = text.substr(space + 1);
    request.path = path;
    request.extension = fileExtension(path);
    return request;
}

std::string_view baseName(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string_view> fileExtension(std::string_view path)
{
    std::string_view name = baseName(path);
    // Skipping leading dots keeps a hidden file's name from being taken for an extension: ".cache"
    // has none, while ".cache.tar.gz" gives "tar.gz".
    const std::size_t start = name.find_first_not_of('.');
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    name = name.substr(start);
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) {
        return std::nullopt;
    }
    return name.substr(dot + 1);
}

UploadName chooseUploadName(const char *answer, std::size_t length, std::string_view filetype)
{
    UploadName result;
    std::string_view typed;
    if (length > 1) {
        const std::string_view text = wire::chunkText(answer, length);
        const std::size_t start = text.find_first_not_of('\n');
        if (start != std::string_view::npos) {
            typed = text.substr(start);
            typed = typed.substr(0, typed.find('\n'));
        }
    }
    if (typed.empty()) {
        // A bare newline, or nothing but newlines, takes the default name.
        result.isDefault = true;
        typed = "image";
    }
    result.hasSlash = typed.find('/') != std::string_view::npos;
    result.name.assign(typed);
    result.name.append(filetype);
    // The limit covers the extension too: with ".jpg" added, 25 typed bytes still fit and 26
    // don't.
    result.tooLong = result.name.size() > kMaxUploadNameLength;
    return result;
}

FoundVerdict findVerdict(const char *chunk, std::size_t length)
{
    const std::string_view text = wire::chunkText(chunk, length);
    // The accept is looked for first, so it wins even when a reject stands earlier in the same
    // chunk.
    const std::size_t ack = text.find(proto::kAck);
    if (ack != std::string_view::npos) {
        return {Verdict::Ack, ack + proto::kAck.size()};
    }
    const std::size_t rst = text.find(proto::kRst);
    if (rst != std::string_view::npos) {
        return {Verdict::Rst, rst + proto::kRst.size()};
    }
    return {};
}

std::string describeLoss(Loss loss, int error, std::string_view doing, bool duringUpload,
                         int silenceSeconds)
{
    std::string line;
    switch (loss) {
    case Loss::Closed:
        line = "the server closed the connection";
        break;
    case Loss::Reset:
        line = "the server closed the connection (reset)";
        break;
    case Loss::Silent:
        line = "the server did not respond for " + std::to_string(silenceSeconds) + " seconds";
        break;
    case Loss::Failed:
        line = std::string("reading stream message: ") + std::strerror(error);
        break;
    }
    line += " while ";
    line += doing;
    if (duringUpload) {
        line += "; the upload did not complete";
    }
    return line;
}

std::string describeInterrupt(std::string_view doing, bool duringUpload, bool mayBeStored)
{
    std::string line = std::string(duringUpload ? "upload cancelled" : "interrupted") + " by Ctrl-C while " +
                       std::string(doing);
    if (duringUpload) {
        line += mayBeStored ? ", after every byte was sent: the server may still store the file" : ": nothing is stored";
    }
    return line;
}

std::string formatProgress(std::string_view file, std::int64_t done, std::int64_t total, double elapsedSeconds)
{
    // Clamping to the total keeps the percentage at 100 or below and the time left from going
    // negative.
    const std::int64_t shown = done < 0 ? 0 : (done > total ? total : done);
    const int percent = total > 0 ? static_cast<int>(shown * 100 / total) : 100;
    char numbers[128];
    std::string rate = "0 B";
    std::string left = "--:--";
    if (elapsedSeconds > 0.0 && shown > 0) {
        const double perSecond = static_cast<double>(shown) / elapsedSeconds;
        rate = humanBytes(perSecond);
        // With 3,000,000 of 12,000,000 bytes after 3 seconds, the rate is 1,000,000 a second,
        // shown as "976.6 KiB"; the other 9,000,000 need 9 seconds, "0:09", at 25%.
        left = minutesAndSeconds(static_cast<double>(total - shown) / perSecond);
    }
    (void)std::snprintf(numbers, sizeof numbers, " %9s of %s (%3d%%), %9s/s, %8s left",
                        humanBytes(static_cast<double>(shown)).c_str(),
                        humanBytes(static_cast<double>(total)).c_str(), percent, rate.c_str(), left.c_str());
    return std::string(file) + numbers;
}

std::string formatSummary(std::string_view file, std::int64_t total, double elapsedSeconds)
{
    const double seconds = elapsedSeconds > 0.0 ? elapsedSeconds : 0.0;
    // With no measurable time, the size itself serves as the rate, which avoids dividing by zero.
    const double rate = seconds > 0.0 ? static_cast<double>(total) / seconds : static_cast<double>(total);
    return std::string(file) + " " + humanBytes(static_cast<double>(total)) + " " + humanBytes(rate) + "/s " +
           minutesAndSeconds(seconds);
}

std::string fitToWidth(std::string line, std::size_t columns)
{
    if (columns == 0) {
        return line;
    }
    // Each character takes one column; the bytes that continue a UTF-8
    // character take none.
    std::size_t used = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if ((static_cast<unsigned char>(line[at]) & 0xC0U) == 0x80U) {
            continue;
        }
        // The cut falls where a character starts, so no UTF-8 sequence is split. With 10 columns 9
        // characters stay; with 1 column nothing does.
        if (used + 1 >= columns) {
            line.resize(at);
            break;
        }
        ++used;
    }
    return line;
}

} // namespace client
