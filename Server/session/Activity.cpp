#include "session/Activity.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {
namespace {

// How long a serving process waits for the listener's one send to finish:
// it never waits on the network, so only a listener stopped in between
// (or ended) makes it wait this long.
constexpr std::chrono::seconds kListenerSendWait{1};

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

std::int64_t activityClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int endForNewcomerSignal() { return kEndSignal; }

bool installEndForNewcomer()
{
    struct sigaction action{};
    action.sa_sigaction = endForANewcomer;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kEndSignal);
    return ::sigprocmask(SIG_BLOCK, &set, nullptr) == 0 && ::sigaction(kEndSignal, &action, nullptr) == 0;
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
