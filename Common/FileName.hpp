// Which names are safe to store as a file in a directory that people list,
// back up and clean with shell commands. Both programs judge an upload's
// file name by this one rule: the client before it sends anything, the
// server before it creates anything. The Unicode tables come from
// utf8proc.
#pragma once

#include <optional>
#include <string_view>

namespace names {

// Why `fileName` (a name without directory parts) is unsafe to store, as a
// short phrase to follow "the name ...", or nothing when it is safe.
// Unsafe, each because it hides a file or passes for another name:
// - beginning with "." (a hidden file, or a login script in a home
//   directory) or "-" (read as options by `rm *`);
// - a control character (a byte below 0x20, 0x7f, or a C1 control U+0080
//   to U+009F), which forges lines or sequences on a terminal, or bytes
//   that are not valid UTF-8;
// - a format character (Unicode category Cf: U+202E turns "photo" U+202E
//   "gpj.exe" into what lists as "photoexe.jpg", U+200B and U+FEFF are
//   not seen at all), a line or paragraph separator (U+2028, U+2029), a
//   private-use character or a noncharacter, none of which shows as what
//   it is;
// - any other character that a terminal or a file manager shows as
//   nothing (Unicode's default-ignorable code points: the Hangul fillers
//   such as U+3164, the variation selectors, U+034F);
// - white space (Unicode category Zs, " " and U+00A0 among them) at the
//   beginning or at the end, which a listing does not show;
// - a name that is not in normalization form C: "café" written with a
//   combining accent lists exactly as the precomposed one, and would be a
//   second file of the same look.
// Letters of any script, and white space between them, are safe.
std::optional<std::string_view> unsafeFileNameReason(std::string_view fileName);

// Whether `bytes` are valid UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

} // namespace names
