#include "log/LogText.hpp"

#include <cstdio>
#include <ctime>

namespace server {
namespace {

// Appends the log form of one byte.
void appendEscaped(std::string &out, unsigned char byte)
{
    constexpr char kHex[] = "0123456789abcdef";
    switch (byte) {
    case '\\':
        out += "\\\\";
        return;
    case '\0':
        out += "\\0";
        return;
    case '\t':
        out += "\\t";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    default:
        break;
    }
    if (byte >= 0x20 && byte <= 0x7E) {
        out += static_cast<char>(byte);
        return;
    }
    out += "\\x";
    out += kHex[byte >> 4U];
    out += kHex[byte & 0x0FU];
}

std::string_view withoutLineEnd(std::string_view bytes)
{
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.remove_suffix(1);
    }
    return bytes;
}

} // namespace

std::string escapeClientBytes(std::string_view bytes)
{
    bytes = withoutLineEnd(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        appendEscaped(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string clientTextLine(std::string_view label, std::string_view bytes)
{
    bytes = withoutLineEnd(bytes);
    std::string line{label};
    for (const char c : bytes) {
        appendEscaped(line, static_cast<unsigned char>(c));
    }
    // The newline needs its place too.
    if (line.size() >= kMaxLogLine) {
        line.resize(label.size());
        const std::size_t room = kMaxLogLine - 1 - kCutMark.size();
        std::string piece;
        for (const char c : bytes) {
            piece.clear();
            appendEscaped(piece, static_cast<unsigned char>(c));
            if (line.size() + piece.size() > room) {
                break;
            }
            line += piece;
        }
        line += kCutMark;
    }
    line += '\n';
    return line;
}

ClientTextVerdict admitClientText(ClientTextAllowance &allowance, std::size_t lineLength)
{
    if (allowance.spent) {
        return ClientTextVerdict::Hide;
    }
    if (lineLength > kClientTextAllowance - allowance.used) {
        allowance.spent = true;
        return ClientTextVerdict::CapNotice;
    }
    allowance.used += lineLength;
    return ClientTextVerdict::Show;
}

std::string capNoticeLine(std::string_view peerAddress)
{
    return "further text from " + escapeClientBytes(peerAddress) +
           " is not shown: this connection reached the log's limit of " +
           std::to_string(kClientTextAllowance) + " bytes\n";
}

std::string fromClient(std::string_view peerAddress)
{
    return ", from " + escapeClientBytes(peerAddress);
}

std::string uploadResultLine(bool stored, std::string_view name, std::int64_t size,
                             std::string_view peerAddress)
{
    return std::string{stored ? "stored " : "not stored "} + escapeClientBytes(name) + ", " +
           std::to_string(size) + " bytes" + fromClient(peerAddress) + "\n";
}

std::string logTimestamp(std::int64_t seconds, long nanoseconds)
{
    const auto whole = static_cast<std::time_t>(seconds);
    struct tm utc{};
    char text[64] = {};
    if (::gmtime_r(&whole, &utc) == nullptr) {
        return "0000-00-00T00:00:00.000Z ";
    }
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                     utc.tm_min, utc.tm_sec, nanoseconds / 1000000);
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::string closedConnectionLine(std::string_view peerAddress)
{
    return "server: closed connection from " + escapeClientBytes(peerAddress) + "\n";
}

} // namespace server
