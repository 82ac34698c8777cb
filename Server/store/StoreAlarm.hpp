// A store that has gone, as the serving processes meet it: the first upload
// whose file fails with an error that says the store itself is gone (a
// network file system's mount that lost its volume, a disk gone read-only
// or full) tells the listener at once, through a small page of memory
// shared from before the first serving process is forked, so that the
// balancer's agent check answers "down" from that upload on rather than
// from its next probe. A serving process only counts and leaves its error;
// the listener alone decides what the balancer hears.
#pragma once

#include <atomic>
#include <cstdint>

namespace server {

// Whether an error of a store's step says that the store is gone, not that
// this one upload failed: the mount's connection (ENOTCONN), the device
// (EIO), a file system gone read-only (EROFS), a stale handle of the
// directory (ESTALE), no room left at all (ENOSPC).
bool storeIsGone(int error);

struct StoreAlarmPage {
    std::atomic<std::uint64_t> raised{0}; // failures that said the store is gone
    std::atomic<int> lastError{0};        // the errno of the latest of them
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the page is shared between processes: its counters must not take locks");

// The shared page; made by the listener before it forks a serving process,
// and inherited by each. Without a page (mmap refused) nothing is told.
class StoreAlarm {
public:
    StoreAlarm();
    ~StoreAlarm();
    StoreAlarm(const StoreAlarm &) = delete;
    StoreAlarm &operator=(const StoreAlarm &) = delete;
    StoreAlarm(StoreAlarm &&other) noexcept;
    StoreAlarm &operator=(StoreAlarm &&other) noexcept;

    // A serving process: a store's step failed with `error`; counted only
    // when it says the store is gone.
    void note(int error);
    // The listener: failures counted so far, and the latest one's error.
    [[nodiscard]] std::uint64_t raised() const;
    [[nodiscard]] int lastError() const;

private:
    StoreAlarmPage *page_ = nullptr;
};

} // namespace server
