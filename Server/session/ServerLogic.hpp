// The server's decisions that depend only on received bytes, kept apart from
// the sockets so they can be tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Protocol.hpp"

namespace server {

enum class LineKind { Quit, Upload, Unknown };

// "quit" anywhere in the text wins over "snd_metadata"; both are plain,
// case-sensitive substring searches. A chunk that starts with the command word
// and carries a NUL-terminated name right behind it is an upload whatever the
// name says: the client sends the two back to back.
LineKind classifyLine(const char *chunk, std::size_t length);

// The client writes the command word and the name back to back, so they
// often arrive in one read. Returns the bytes after the command word in the
// chunk (empty when the name has still to come).
std::string_view bytesAfterCommandWord(const char *chunk, std::size_t length);

// Copies the name's text (up to its first NUL or the end of the bytes) into
// the NUL-filled field, keeping at most kNameFieldSize - 1 characters.
inline constexpr std::size_t kNameFieldSize = 200;
void copyName(std::string_view bytes, char (&imagename)[kNameFieldSize]);

// Receipts are always exactly kReceiptSize bytes, NUL-filled, cut where the
// text would not fit.
void formatNameReceipt(char (&field)[proto::kReceiptSize], const char *imagename);
void formatNumberReceipt(char (&field)[proto::kReceiptSize], std::int32_t value);

// The directory part of the name is dropped so that every upload lands in the
// working directory.
std::string_view storedName(std::string_view imagename);

// A name that names no file (empty, "." or "..") or a temporary file is
// BadName; one that does but is unsafe to store by names::unsafeFileNameReason
// (a hidden name, an option look-alike, control characters, bytes that are
// not UTF-8) is UnsafeName.
enum class MetadataVerdict { Accept, ChecksumMismatch, TooLarge, BadName, UnsafeName };
MetadataVerdict judgeMetadata(std::int32_t imagesize, std::int32_t checksum,
                              std::string_view storedName);

} // namespace server
