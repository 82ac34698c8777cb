// What the listener knows of each serving process's activity: whether it is
// in an upload and when its client last sent something, so that a full
// server can end a quiet connection for a newcomer. One shared page of
// slots, mapped before the first fork: a serving process writes its own
// slot at each change (a few atomic stores, no system call), and the
// listener reads the slots only when it is full. The listener asks a
// serving process to end by marking its slot and queueing it a signal that
// carries the slot; the serving process then tells its client the server is
// busy and ends. A slot in an upload cannot be marked, and a marked one
// cannot begin an upload, so no upload is ever cut off. The slot also
// settles which of the two processes sends the client's greeting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "Admission.hpp"

namespace server {

struct ActivitySlot {
    std::atomic<int> state{0};
    std::atomic<int> socket{-1};
    std::atomic<std::int64_t> lastActiveMs{0};
    // Who sends the greeting, and how much of it the listener sent.
    std::atomic<int> greeting{0};
};

// The listener's page of slots; empty (no slot at all) when it was not
// asked for any or cannot be mapped, and the server then never makes room.
class ActivityBoard {
public:
    ActivityBoard() = default;
    explicit ActivityBoard(std::size_t slots);
    ~ActivityBoard();
    ActivityBoard(const ActivityBoard &) = delete;
    ActivityBoard &operator=(const ActivityBoard &) = delete;
    ActivityBoard(ActivityBoard &&other) noexcept;
    ActivityBoard &operator=(ActivityBoard &&other) noexcept;

    // A free slot for the serving process about to start for the connection
    // `sock`, quiet since now and from now on one that may be asked to end;
    // -1 when none is free.
    int take(int sock);
    void release(int slot);
    [[nodiscard]] ActivitySlot *slot(int index) const;

private:
    ActivitySlot *slots_ = nullptr;
    std::size_t count_ = 0;
    std::vector<int> free_;
};

// The steady clock in milliseconds, the same in every process.
std::int64_t activityClockMs();

// Listener: copies what the board shows into each entry of the table.
void lookAtBoard(const ActivityBoard &board, ConnectionTable &table);

// Listener: asks the serving process of the entry to end; false when it is
// in an upload (or already asked), and nothing is done.
bool askToEnd(const ActivityBoard &board, const LiveConnection &live);

// The greeting goes out from whichever of the two processes comes to it
// first: the listener, just after its fork returns, so that the client is
// greeted without waiting for the serving process to be scheduled; or the
// serving process, when it comes first or has no slot. Never both, and
// nothing of the serving process's goes out before it.
//
// Listener, after the fork: sends the greeting unless the serving process
// took it; never waits.
void greetFromListener(ActivitySlot *slot, int sock, std::string_view greeting);
// Serving process: the bytes of the greeting it must still send itself
// (all of them, or what a short send left); false when the listener's send
// never finished (it ended meanwhile), and nothing may be sent.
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
