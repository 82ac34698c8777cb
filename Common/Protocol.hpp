// Everything both programs must agree on byte for byte: the port, the fixed
// messages with their exact lengths, and the sizes of the fixed fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace proto {

inline constexpr std::uint16_t kPort = 26386;

// One read of a command line, a name message, the trigger or a reply.
inline constexpr std::size_t kReceiveBufferSize = 1024;
// Name, size and checksum receipts always travel as fields of this size.
inline constexpr std::size_t kReceiptSize = 200;
// Integer fields: signed 32-bit, least significant byte first.
inline constexpr std::size_t kIntFieldSize = 4;
// The largest image the server stores; larger uploads are refused at the
// checksum verdict.
inline constexpr std::int32_t kMaxImageSize = 5848900;

// Some messages carry their terminating NUL on the wire: this view keeps it.
template <std::size_t N>
constexpr std::string_view withNul(const char (&literal)[N])
{
    return {literal, N};
}

inline constexpr std::string_view kGreeting = withNul(
    "Welcome User!\nUse 'quit' to close connetion and server!\n"
    "Use 'shutdown' to close client and server\n\n");
inline constexpr std::string_view kUnknownCommandReply = withNul("Server: Unknown command!\n");
static_assert(kGreeting.size() == 100);
static_assert(kUnknownCommandReply.size() == 26);

inline constexpr std::string_view kAck{"ACK"};
inline constexpr std::string_view kRst{"RST"};
inline constexpr std::string_view kQuit{"quit"};
inline constexpr std::string_view kImageWord{"image"};
inline constexpr std::string_view kSendMetadata{"snd_metadata"};
inline constexpr std::string_view kTrigger{"blubb"};

// printf formats of the three receipts.
inline constexpr const char *kNameReceiptFormat = "\nServer: Metadata succesfully recv!: %s\n";
inline constexpr const char *kNumberReceiptFormat = "Server: Metadata succesfully recv!: %d\n";

// Server receive time-outs, in seconds: each wait for image data, and the
// grace a client gets to speak again after any reject.
inline constexpr int kDataTimeoutSeconds = 5;
inline constexpr int kAfterRejectTimeoutSeconds = 10;

} // namespace proto
