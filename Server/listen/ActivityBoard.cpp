#include "ActivityBoard.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <new>
#include <utility>

#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {
namespace {

enum SlotState : int { kNeverTaken = 0, kIdle, kUploading, kEnding };
// The greeting's hand-off; a count of zero or more is what the listener sent.
enum GreetingState : int { kGreetingOpen = -1, kGreetingBeingSent = -2, kGreetingByServing = -3 };
// How long a serving process waits for the listener's one send to finish:
// it never waits on the network, so only a listener stopped in between
// (or ended) makes it wait this long.
constexpr std::chrono::seconds kListenerSendWait{1};

// The signal that carries a slot to the serving process asked to end.
constexpr int kEndSignal = SIGUSR1;

// Runs in the serving process; only async-signal-safe calls. The client
// hears the busy line, as any client turned away does, and the process ends
// without flushing anything: outside an upload it has nothing unwritten.
void endForANewcomer(int, siginfo_t *info, void *)
{
    if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != ::getppid()) {
        return;
    }
    auto *slot = static_cast<ActivitySlot *>(info->si_value.sival_ptr);
    if (slot == nullptr || slot->state.load() != kEnding) {
        return;
    }
    (void)::send(slot->socket.load(), kBusyLine.data(), kBusyLine.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::_exit(0);
}

} // namespace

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
    struct sigaction action{};
    action.sa_sigaction = endForANewcomer;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kEndSignal);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) < 0 || ::sigaction(kEndSignal, &action, nullptr) < 0) {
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

std::int64_t activityClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    if (::sigqueue(live.pid, kEndSignal, value) < 0) {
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

bool greetingLeft(ActivitySlot *slot, std::string_view greeting, std::string_view &left)
{
    left = greeting;
    int state = kGreetingOpen;
    if (slot == nullptr || slot->greeting.compare_exchange_strong(state, kGreetingByServing)) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + kListenerSendWait;
    while (state == kGreetingBeingSent) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        (void)::sched_yield();
        state = slot->greeting.load();
    }
    left.remove_prefix(std::min(left.size(), static_cast<std::size_t>(std::max(state, 0))));
    return true;
}

void joinBoard(ActivitySlot *slot)
{
    if (slot == nullptr) {
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kEndSignal);
    (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    slot->lastActiveMs.store(activityClockMs());
}

void noteActive(ActivitySlot *slot)
{
    if (slot != nullptr) {
        slot->lastActiveMs.store(activityClockMs(), std::memory_order_relaxed);
    }
}

bool beginUpload(ActivitySlot *slot)
{
    if (slot == nullptr) {
        return true;
    }
    int expected = kIdle;
    if (slot->state.compare_exchange_strong(expected, kUploading)) {
        return true;
    }
    // Not yet joined (no board handler): uploads as ever.
    return expected != kEnding;
}

void endUpload(ActivitySlot *slot)
{
    if (slot != nullptr) {
        int expected = kUploading;
        (void)slot->state.compare_exchange_strong(expected, kIdle);
    }
}

} // namespace server
