#include "log/LogText.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace server {
namespace {

// The log form of one byte, into `piece`; its length (1 to 4). `word`: the
// byte is part of a certificate's name, which must stay one word of its
// line, so the space, comma and colon are spelt out too.
std::size_t escapedByte(unsigned char byte, bool word, char (&piece)[4])
{
    constexpr char kHex[] = "0123456789abcdef";
    const auto two = [&piece](char second) {
        piece[0] = '\\';
        piece[1] = second;
        return std::size_t{2};
    };
    switch (byte) {
    case '\\':
        return two('\\');
    case '\0':
        return two('0');
    case '\t':
        return two('t');
    case '\n':
        return two('n');
    case '\r':
        return two('r');
    default:
        break;
    }
    const bool separator = byte == ' ' || byte == ',' || byte == ':';
    if (byte >= 0x20 && byte <= 0x7E && !(word && separator)) {
        piece[0] = static_cast<char>(byte);
        return 1;
    }
    piece[0] = '\\';
    piece[1] = 'x';
    piece[2] = kHex[byte >> 4U];
    piece[3] = kHex[byte & 0x0FU];
    return 4;
}

// Appends the log form of one byte.
void appendEscaped(std::string &out, unsigned char byte)
{
    char piece[4];
    out.append(piece, escapedByte(byte, false, piece));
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
    if (line.size() >= kMaxLogText) {
        line.resize(label.size());
        const std::size_t room = kMaxLogText - 1 - kCutMark.size();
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

std::string certificateText(std::string_view name)
{
    std::string out(formatCertificate(nullptr, 0, name), '\0');
    (void)formatCertificate(out.data(), out.size() + 1, name);
    return out;
}

std::string certificateSource(std::string_view name)
{
    // Without the space before "cert ".
    const std::string text = certificateText(name);
    return text.substr(std::min<std::size_t>(text.size(), 1));
}

std::string clientName(std::string_view peerAddress, std::string_view certificate)
{
    return escapeClientBytes(peerAddress) + certificateText(certificate);
}

LineRoom::LineRoom(char *stack, std::size_t stackSize, std::size_t names) : data_(stack), size_(stackSize)
{
    if (names > 0) {
        heap_.resize(stackSize + names * kMaxCertificateText);
        data_ = heap_.data();
        size_ = heap_.size();
    }
}

std::string capNoticeLine(std::string_view peerAddress, std::string_view certificate)
{
    return "further text from " + clientName(peerAddress, certificate) +
           " is not shown: this connection reached the log's limit of " +
           std::to_string(kClientTextAllowance) + " bytes\n";
}

std::string fromClient(std::string_view peerAddress, std::string_view certificate)
{
    return ", from " + clientName(peerAddress, certificate);
}

std::string uploadResultLine(bool stored, std::string_view name, std::int64_t size,
                             std::string_view peerAddress, std::string_view certificate)
{
    return std::string{stored ? "stored " : "not stored "} + escapeClientBytes(name) + ", " +
           std::to_string(size) + " bytes" + fromClient(peerAddress, certificate) + "\n";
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

std::size_t formatLogTimestamp(char (&out)[kLogTimestampSize + 1], std::int64_t seconds, long nanoseconds)
{
    const auto whole = static_cast<std::time_t>(seconds);
    struct tm utc{};
    if (::gmtime_r(&whole, &utc) == nullptr) {
        utc = {};
        utc.tm_year = -1900;
    }
    const int length = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ",
                                     (utc.tm_year + 1900) % 10000, (utc.tm_mon + 1) % 100, utc.tm_mday % 100,
                                     utc.tm_hour % 100, utc.tm_min % 100, utc.tm_sec % 100,
                                     (nanoseconds / 1000000) % 1000);
    return length > 0 ? std::min(static_cast<std::size_t>(length), sizeof out - 1) : 0;
}

namespace {

// Copies what fits of `text` to `out` (room for `size` bytes); the bytes
// copied. The listener formats its line for every connection with these,
// right after the fork, without printf's deep stack: every page it writes
// then is a page copied for it.
std::size_t put(char *out, std::size_t size, std::string_view text)
{
    return text.copy(out, std::min(size, text.size()));
}

std::size_t putDecimal(char *out, std::size_t size, unsigned long value)
{
    char digits[24];
    std::size_t count = 0;
    do {
        digits[sizeof digits - ++count] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof digits);
    return put(out, size, {digits + sizeof digits - count, count});
}

} // namespace

std::size_t formatLogToken(char (&out)[kLogTokenSize], long pid)
{
    std::size_t at = put(out, sizeof out - 1, "[");
    at += putDecimal(out + at, sizeof out - 1 - at, static_cast<unsigned long>(std::max(pid, 0L)));
    at += put(out + at, sizeof out - 1 - at, "] ");
    out[at] = '\0';
    return at;
}

std::size_t formatCertificate(char *out, std::size_t size, std::string_view name)
{
    constexpr std::string_view kCert = " cert ";
    if (name.empty()) {
        if (out != nullptr && size > 0) {
            out[0] = '\0';
        }
        return 0;
    }
    const std::size_t room = out == nullptr ? SIZE_MAX : (size == 0 ? 0 : size - 1);
    std::size_t at = 0;
    const auto add = [&](const char *piece, std::size_t length) {
        if (length > room - at) {
            return false;
        }
        if (out != nullptr) {
            std::memcpy(out + at, piece, length);
        }
        at += length;
        return true;
    };
    if (add(kCert.data(), kCert.size())) {
        char piece[4];
        for (const char c : name) {
            if (!add(piece, escapedByte(static_cast<unsigned char>(c), true, piece))) {
                break;
            }
        }
    }
    if (out != nullptr && size > 0) {
        out[at] = '\0';
    }
    return at;
}

std::size_t formatClient(char *out, std::size_t size, std::string_view peerAddress, unsigned port,
                         std::string_view certificate)
{
    // An address is the server's own text of it (inet_ntop), never a
    // client's bytes: nothing to escape; a certificate's name is escaped.
    if (size == 0) {
        return 0;
    }
    std::size_t at = put(out, size - 1, peerAddress);
    at += formatCertificate(out + at, size - at, certificate);
    at += put(out + at, size - 1 - at, " port ");
    at += putDecimal(out + at, size - 1 - at, port);
    out[at] = '\0';
    return at;
}

std::size_t formatRelayedClient(char *out, std::size_t size, const RelayedClient &client)
{
    constexpr std::string_view kRelayed = ", relayed by ";
    if (size == 0) {
        return 0;
    }
    std::size_t at = formatClient(out, size, client.address, client.port, client.certificate);
    if (!client.balancer.empty() && size - at > kRelayed.size() + 1) {
        at += kRelayed.copy(out + at, kRelayed.size());
        at += formatClient(out + at, size - at, client.balancer, client.balancerPort);
    }
    return at;
}

std::size_t formatConnectionLine(char *out, std::size_t size, std::string_view client, unsigned port,
                                 std::string_view balancer, unsigned balancerPort, std::string_view certificate)
{
    constexpr std::string_view kStart = "server: connection from ";
    if (size < kStart.size() + 2) {
        return 0;
    }
    std::size_t at = kStart.copy(out, kStart.size());
    at += formatRelayedClient(out + at, size - at - 1, {client, port, balancer, balancerPort, certificate});
    out[at++] = '\n';
    out[at] = '\0';
    return at;
}

std::size_t formatRefusedConnectionLine(char *out, std::size_t size, const RelayedClient &client,
                                        std::string_view why)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t room = size - 1;
    std::size_t at = put(out, room, "server: refused connection from ");
    at += formatRelayedClient(out + at, size - at, client);
    at += put(out + at, room - at, ": ");
    at += put(out + at, room - at, why);
    at += put(out + at, room - at, "\n");
    if (at > 0 && out[at - 1] != '\n') {
        // Cut: it still ends as a line.
        out[at - 1] = '\n';
    }
    out[at] = '\0';
    return at;
}

std::size_t formatConnectionEndLine(char *out, std::size_t size, std::string_view client, std::string_view how,
                                    std::int64_t milliseconds, int stored, int refused)
{
    if (size == 0) {
        return 0;
    }
    const auto count = [](int n) { return static_cast<unsigned long>(std::max(n, 0)); };
    const auto ms = static_cast<unsigned long>(std::max<std::int64_t>(milliseconds, 0));
    const std::size_t room = size - 1;
    std::size_t at = put(out, room, "server: end of connection from ");
    at += put(out + at, room - at, client);
    at += put(out + at, room - at, ": ");
    at += put(out + at, room - at, how);
    at += put(out + at, room - at, ", after ");
    at += putDecimal(out + at, room - at, ms / 1000);
    at += put(out + at, room - at, ".");
    const char fraction[3] = {static_cast<char>('0' + ms / 100 % 10), static_cast<char>('0' + ms / 10 % 10),
                              static_cast<char>('0' + ms % 10)};
    at += put(out + at, room - at, {fraction, sizeof fraction});
    at += put(out + at, room - at, " s, ");
    at += putDecimal(out + at, room - at, count(stored));
    at += put(out + at, room - at, stored == 1 ? " upload stored, " : " uploads stored, ");
    at += putDecimal(out + at, room - at, count(refused));
    at += put(out + at, room - at, " refused\n");
    out[at] = '\0';
    return at;
}

std::string closedConnectionLine(std::string_view peerAddress, std::string_view certificate)
{
    return "server: closed connection from " + clientName(peerAddress, certificate) + "\n";
}

} // namespace server
