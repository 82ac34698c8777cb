// The image file of one upload: opened as exactly the typed path, only a
// regular file, its bytes counted before anything is sent and read in the
// same chunks they are sent in. Each failure is told the upload's way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "Printable.hpp"
#include "Wire.hpp"

namespace upload {

// Image bytes are read and go out in chunks of this size: the bytes on the
// wire are the same however the writes are cut, and large writes cost few
// system calls.
inline constexpr std::size_t kSendChunkSize = std::size_t{64} * 1024;

// How the steps of one upload are told: at the console each as it happens,
// on the texts people know; from the command line not at all, the reason
// for a failure kept for the one line the caller writes.
struct Voice {
    bool console = true;
    std::string why;

    // A failure: `shown` at the console, `reason` otherwise.
    void failure(std::string reason, const std::string &shown)
    {
        if (console) {
            std::printf("%s", shown.c_str());
        } else {
            why = std::move(reason);
        }
    }
    void step(const std::string &shown) const
    {
        if (console) {
            std::printf("%s", shown.c_str());
        }
    }
};

// A file name as it may appear in a line a person reads.
inline std::string shown(std::string_view name) { return printable::forTerminal(name); }

// Opens exactly the typed path without blocking (a named pipe without a
// writer would hold the open for ever) and takes nothing but a regular
// file. An invalid descriptor when the upload cannot go on; the reason has
// been shown.
wire::Fd openImage(const std::string &path, Voice &voice, std::string_view program);

// The file could not be read: told with the reason `error`.
void reportUnreadable(const std::string &path, int error, Voice &voice);

// One read of the file, retried when a signal cut it short.
ssize_t readImage(int image, char *into, std::size_t length);

// Counts the file's bytes by reading it, but no further than one byte past
// what the server stores: a larger file is refused before anything is sent.
// False, with a message, when the file cannot be read to its end or is too
// large.
bool countImageBytes(int image, const std::string &path, std::int32_t &image_size, Voice &voice);

} // namespace upload
