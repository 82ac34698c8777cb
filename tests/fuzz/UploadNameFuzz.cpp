// The name typed at the prompt: always the typed text (or "image") followed
// by the file type, without newlines or NULs from the answer, and flagged
// when it would not fit the 30-byte field or holds a directory part.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ClientLogic.hpp"
#include "FuzzCheck.hpp"
#include "Protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 1 + proto::kReceiveBufferSize) {
        return 0;
    }
    // The first byte picks an extension of 0 to 3 characters.
    static const char *const types[] = {".", ".j", ".jp", ".jpg"};
    const std::string_view filetype = types[data[0] % 4];
    const auto *answer = reinterpret_cast<const char *>(data + 1);
    const std::size_t length = size - 1;

    const client::UploadName result = client::chooseUploadName(answer, length, filetype);
    const std::string &name = result.name;
    FUZZ_CHECK(name.size() >= filetype.size());
    FUZZ_CHECK(std::string_view(name).substr(name.size() - filetype.size()) == filetype);
    const std::string_view typed = std::string_view(name).substr(0, name.size() - filetype.size());
    FUZZ_CHECK(!typed.empty());
    FUZZ_CHECK(typed.find('\n') == std::string_view::npos);
    FUZZ_CHECK(typed.find('\0') == std::string_view::npos);
    FUZZ_CHECK(result.tooLong == (name.size() > client::kMaxUploadNameLength));
    FUZZ_CHECK(result.hasSlash == (typed.find('/') != std::string_view::npos));
    if (length <= 1) {
        FUZZ_CHECK(result.isDefault);
    }
    if (result.isDefault) {
        FUZZ_CHECK(typed == "image");
    } else {
        const std::string_view all(answer, length);
        FUZZ_CHECK(all.substr(0, all.find('\0')).find(typed) != std::string_view::npos);
    }
    return 0;
}
