#include "listen/ActivityBoard.hpp"

#include <csignal>
#include <cstdio>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <sys/socket.h>

namespace server {

ActivityBoard::ActivityBoard(std::size_t slots)
{
    if (slots == 0) {
        return;
    }
    void *page = ::mmap(nullptr, slots * sizeof(ActivitySlot), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        std::perror("mmap activity board");
        return;
    }
    // Installed here and blocked, so that every serving process has it from
    // its fork on: one asked to end before it has got going ends as soon as
    // it unblocks the signal, having told its client why.
    if (!installEndForNewcomer()) {
        std::perror("activity board: signal");
        (void)::munmap(page, slots * sizeof(ActivitySlot));
        return;
    }
    slots_ = static_cast<ActivitySlot *>(page);
    count_ = slots;
    free_.reserve(slots);
    for (std::size_t i = slots; i > 0; --i) {
        new (&slots_[i - 1]) ActivitySlot{};
        free_.push_back(static_cast<int>(i - 1));
    }
}

ActivityBoard::~ActivityBoard()
{
    if (slots_ != nullptr) {
        (void)::munmap(slots_, count_ * sizeof(ActivitySlot));
    }
}

ActivityBoard::ActivityBoard(ActivityBoard &&other) noexcept
    : slots_(other.slots_), count_(other.count_), free_(std::move(other.free_))
{
    other.slots_ = nullptr;
    other.count_ = 0;
}

ActivityBoard &ActivityBoard::operator=(ActivityBoard &&other) noexcept
{
    std::swap(slots_, other.slots_);
    std::swap(count_, other.count_);
    std::swap(free_, other.free_);
    return *this;
}

int ActivityBoard::take(int sock)
{
    if (free_.empty()) {
        return -1;
    }
    const int index = free_.back();
    free_.pop_back();
    ActivitySlot &slot = slots_[index];
    slot.state.store(kIdle);
    slot.socket.store(sock);
    slot.lastActiveMs.store(activityClockMs());
    slot.greeting.store(kGreetingOpen);
    return index;
}

void ActivityBoard::release(int index)
{
    if (index >= 0 && static_cast<std::size_t>(index) < count_) {
        free_.push_back(index);
    }
}

ActivitySlot *ActivityBoard::slot(int index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= count_) {
        return nullptr;
    }
    return &slots_[index];
}

void lookAtBoard(const ActivityBoard &board, ConnectionTable &table)
{
    for (LiveConnection &live : table) {
        const ActivitySlot *slot = board.slot(live.slot);
        if (slot == nullptr) {
            live.ready = false;
            continue;
        }
        const int state = slot->state.load();
        live.ready = state == kIdle;
        live.inUpload = state == kUploading;
        live.lastActiveMs = slot->lastActiveMs.load();
    }
}

bool askToEnd(const ActivityBoard &board, const LiveConnection &live)
{
    ActivitySlot *slot = board.slot(live.slot);
    if (slot == nullptr) {
        return false;
    }
    int expected = kIdle;
    if (!slot->state.compare_exchange_strong(expected, kEnding)) {
        return false;
    }
    union sigval value{};
    value.sival_ptr = slot;
    if (::sigqueue(live.pid, endForNewcomerSignal(), value) < 0) {
        std::perror("sigqueue");
    }
    return true;
}

void greetFromListener(ActivitySlot *slot, int sock, std::string_view greeting)
{
    int expected = kGreetingOpen;
    if (slot == nullptr || !slot->greeting.compare_exchange_strong(expected, kGreetingBeingSent)) {
        return;
    }
    // A fresh connection has room for the greeting; whatever does not go at
    // once (a client already gone, say) the serving process sends and
    // meets the error itself, as it always did.
    const ssize_t sent = ::send(sock, greeting.data(), greeting.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    slot->greeting.store(sent > 0 ? static_cast<int>(sent) : 0);
}

} // namespace server
