// The server's reading of a command chunk: the class follows the words in the
// text (quit first, unless the chunk is the command word with a NUL-ended
// name right behind it, as the client writes them back to back), and the bytes kept for the name lie inside the chunk,
// right after the first command word, up to the bytes read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.hpp"
#include "Protocol.hpp"
#include "session/ServerLogic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > proto::kReceiveBufferSize) {
        return 0;
    }
    const auto *chunk = reinterpret_cast<const char *>(data);
    const std::string_view all(chunk, size);
    const std::string_view text = all.substr(0, all.find('\0'));
    const bool hasQuit = text.find("quit") != std::string_view::npos;
    const std::size_t word = text.find("snd_metadata");

    const bool wordWithName = text.size() > 12 && text.size() < size && text.substr(0, 12) == "snd_metadata";

    const server::LineKind kind = server::classifyLine(chunk, size);
    if (wordWithName) {
        FUZZ_CHECK(kind == server::LineKind::Upload);
    } else if (hasQuit) {
        FUZZ_CHECK(kind == server::LineKind::Quit);
    } else if (word != std::string_view::npos) {
        FUZZ_CHECK(kind == server::LineKind::Upload);
    } else {
        FUZZ_CHECK(kind == server::LineKind::Unknown);
    }

    const std::string_view after = server::bytesAfterCommandWord(chunk, size);
    if (word == std::string_view::npos) {
        FUZZ_CHECK(after.empty());
    } else {
        FUZZ_CHECK(after.data() == chunk + word + 12);
        FUZZ_CHECK(after.data() + after.size() == chunk + size);
    }
    return 0;
}
