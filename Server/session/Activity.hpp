// A serving process's slot on the listener's board of activity
// (listen/ActivityBoard.hpp): the process writes there whether it is in an
// upload and when its client last sent something, with a few atomic stores
// and no system call, so that a full server can end a quiet connection for
// a newcomer. A slot in an upload cannot be marked to end, and a marked one
// cannot begin an upload, so no upload is ever cut off. The slot also
// settles which of the listener and the serving process sends the client's
// greeting. This is the serving process's side; the listener's is the board.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace server {

struct ActivitySlot {
    std::atomic<int> state{0};
    std::atomic<int> socket{-1};
    std::atomic<std::int64_t> lastActiveMs{0};
    // Who sends the greeting, and how much of it the listener sent.
    std::atomic<int> greeting{0};
};

// A slot's states; the listener takes one from never taken to idle, and
// asks to end by moving it from idle to ending.
enum SlotState : int { kNeverTaken = 0, kIdle, kUploading, kEnding };
// The greeting's hand-off; a count of zero or more is what the listener sent.
enum GreetingState : int { kGreetingOpen = -1, kGreetingBeingSent = -2, kGreetingByServing = -3 };

// What a client that cannot be served gets in place of the greeting: one
// line, which any client shows as it shows the greeting.
inline constexpr std::string_view kBusyLine = "Server busy: too many connections, try again later.\n";

// The steady clock in milliseconds, the same in every process.
std::int64_t activityClockMs();

// The handler of the signal by which the listener asks a serving process
// to end, installed (blocked) in the listener before its first fork, so
// that every serving process has it from its start. False, with errno set,
// when it cannot be.
bool installEndForNewcomer();
// The signal that carries the slot to the serving process asked to end.
int endForNewcomerSignal();

// Serving process: the bytes of the greeting it must still send itself
// (all of them, or what a short send of the listener's left); false when
// the listener's send never finished (it ended meanwhile), and nothing may
// be sent. See greetFromListener (listen/ActivityBoard.hpp).
bool greetingLeft(ActivitySlot *slot, std::string_view greeting, std::string_view &left);

// Serving process, at its start: an end asked for since the fork, and any
// asked for from now on, reaches it.
// `slot` may be null (no board): every call below then does nothing.
void joinBoard(ActivitySlot *slot);
// Its client sent something.
void noteActive(ActivitySlot *slot);
// False when it has been asked to end: it must not begin the upload.
bool beginUpload(ActivitySlot *slot);
void endUpload(ActivitySlot *slot);

} // namespace server
