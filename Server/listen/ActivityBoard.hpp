// What the listener knows of each serving process's activity: one shared
// page of slots (session/Activity.hpp), mapped before the first fork, which
// each serving process writes at every change and the listener reads only
// when it is full, so that a full server can end a quiet connection for a
// newcomer. The listener asks a serving process to end by marking its slot
// and queueing it a signal that carries the slot; the serving process then
// tells its client the server is busy and ends. This is the listener's side.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/SharedPages.hpp"
#include "listen/Admission.hpp"
#include "session/Activity.hpp"

namespace server {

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
    // Taken from and given back with every connection (core/SharedPages.hpp).
    std::vector<int, SharedPages<int>> free_;
};

// Copies what the board shows into each entry of the table.
void lookAtBoard(const ActivityBoard &board, ConnectionTable &table);

// Asks the serving process of the entry to end; false when it is in an
// upload (or already asked), and nothing is done.
bool askToEnd(const ActivityBoard &board, const LiveConnection &live);

// The greeting goes out from whichever of the two processes comes to it
// first: the listener, just after its fork returns, so that the client is
// greeted without waiting for the serving process to be scheduled and set
// up; or the serving process, when it comes first or has no slot
// (greetingLeft). Never both, and nothing of the serving process's goes out
// before it. The listener's send never waits.
void greetFromListener(ActivitySlot *slot, int sock, std::string_view greeting);

} // namespace server
