// What a server sent, made fit to show a person: its text reaches the
// terminal as text, never as commands to the terminal. Printable text
// (valid UTF-8 of any script included), newlines and tabs pass unchanged;
// every other control byte (C0, DEL, the C1 controls U+0080 to U+009F) and
// every byte that is not part of valid UTF-8 is shown as "\xNN". NUL bytes,
// which end the messages of the protocol, are left out.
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
