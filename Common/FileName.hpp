// Which names are safe to store as a file in a directory that people list,
// back up and clean with shell commands. Both programs judge an upload's
// file name by this one rule: the client before it sends anything, the
// server before it creates anything.
#pragma once

#include <optional>
#include <string_view>

namespace names {

// Why `fileName` (a name without directory parts) is unsafe to store, as a
// short phrase to follow "the name ...", or nothing when it is safe.
// Unsafe: beginning with "." (a hidden file, or a login script in a home
// directory) or "-" (read as options by `rm *`), holding a control
// character (a byte below 0x20, 0x7f, or a C1 control U+0080 to U+009F)
// that forges lines or sequences on a terminal, or bytes that are not valid
// UTF-8. Letters of any script are safe.
std::optional<std::string_view> unsafeFileNameReason(std::string_view fileName);

// Whether `bytes` are valid UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

} // namespace names
