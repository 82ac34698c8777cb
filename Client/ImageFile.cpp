/*
 * Checks that a path opens as a regular file, then measures it by reading to the end, and words
 * each refusal for the console or for the caller. openImage comes first and hands back the
 * descriptor that countImageBytes and readImage work on. Counting moves that descriptor's offset
 * to the end, so whoever sends the bytes afterwards has to seek back to the start.
 */
#include "ImageFile.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "Protocol.hpp"
#include "ServerLink.hpp"

namespace upload {
namespace {

// Why a file that opened is still no image to send, or nullptr.
const char *notRegularBecause(const struct stat &st)
{
    // Symbolic links need no case here: open follows them, so fstat describes the target.
    if (S_ISREG(st.st_mode)) {
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        return "a directory";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "a named pipe";
    }
    if (S_ISCHR(st.st_mode)) {
        return "a character device";
    }
    if (S_ISBLK(st.st_mode)) {
        return "a block device";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "a socket";
    }
    return "not a regular file";
}

} // namespace

wire::Fd openImage(const std::string &path, Voice &voice, std::string_view program)
{
    // O_NOCTTY keeps a terminal device given as the path from becoming the controlling terminal
    // before its type can be checked.
    wire::Fd image{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (!image.valid()) {
        // Saved at once, because the printing below may overwrite errno.
        const int error = errno;
        if (voice.console) {
            std::printf("The image file doesn't exists!: %s \n", shown(path).c_str());
            (void)std::fflush(stdout);
            (void)std::fprintf(stderr, "%.*s: %s: %s\n", static_cast<int>(program.size()), program.data(),
                               shown(path).c_str(), std::strerror(error));
        } else {
            voice.why = std::strerror(error);
        }
        return image;
    }
    struct stat st{};
    // The open descriptor is examined, not the path, so the file checked is the one read later,
    // even if the name is replaced meanwhile.
    if (::fstat(image.get(), &st) < 0) {
        serverlink::failWith("fstat");
    }
    if (const char *kind = notRegularBecause(st)) {
        voice.failure(std::string("is ") + kind + "; only a regular file can be uploaded",
                      "Not sent: " + shown(path) + " is " + kind + "; only a regular file can be uploaded.\n");
        image.reset();
    }
    return image;
}

void reportUnreadable(const std::string &path, int error, Voice &voice)
{
    voice.failure(std::string("cannot be read: ") + std::strerror(error),
                  "The image file cannot be read: " + shown(path) + ": " + std::strerror(error) + "\n");
}

ssize_t readImage(int image, char *into, std::size_t length)
{
    return wire::readOnce(image, into, length);
}

bool countImageBytes(int image, const std::string &path, std::int32_t &image_size, Voice &voice)
{
    char chunk[kSendChunkSize];
    std::int64_t count = 0;
    // A 150000-byte file typically arrives as 65536, 65536 and 18928 bytes, then a read of 0 ends
    // the loop. An empty file ends it at once with a count of 0, which is a success.
    for (;;) {
        const ssize_t got = readImage(image, chunk, sizeof chunk);
        if (got < 0) {
            reportUnreadable(path, errno, voice);
            return false;
        }
        if (got == 0) {
            break;
        }
        count += got;
        // Tested after each chunk, so an oversized or still growing file stops the count early.
        if (count > proto::kMaxImageSize) {
            const std::string most = std::to_string(proto::kMaxImageSize);
            voice.failure("too large to send: the server stores at most " + most + " bytes",
                          "The image file is too large to send: " + shown(path) + ": the server stores at most " +
                              most + " bytes\n");
            return false;
        }
    }
    // Written only on success. The limit test above bounds the count, so the narrowing relies on
    // kMaxImageSize fitting in 32 bits.
    image_size = static_cast<std::int32_t>(count);
    return true;
}

} // namespace upload
