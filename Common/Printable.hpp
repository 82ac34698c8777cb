// What a server sent, made fit to show a person: its text reaches the
// terminal as text, never as commands to the terminal nor as characters
// that change how the text around them reads. Printable text (valid UTF-8
// of any script included), newlines and tabs pass unchanged; every other
// control byte (C0, DEL, the C1 controls U+0080 to U+009F), every byte of a
// format character (Unicode category Cf, U+202E and U+200B among them) or
// of a line or paragraph separator (U+2028, U+2029), and every byte that is
// not part of valid UTF-8 is shown as "\xNN": U+202E as "\xe2\x80\xae".
// NUL bytes, which end the messages of the protocol, are left out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace printable {

// The bytes in their shown form.
std::string forTerminal(std::string_view bytes);

// How many bytes at the end of `bytes` begin a UTF-8 sequence that may
// still be completed by the bytes that follow (0 to 3). A reader that shows
// what it received piece by piece keeps them for the next piece, so that a
// character split between two reads is shown whole.
std::size_t unfinishedTail(std::string_view bytes);

} // namespace printable
