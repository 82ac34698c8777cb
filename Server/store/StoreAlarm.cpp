#include "store/StoreAlarm.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace server {

bool storeIsGone(int error)
{
    return error == ENOTCONN || error == EIO || error == EROFS || error == ESTALE || error == ENOSPC;
}

StoreAlarm::StoreAlarm()
{
    void *page = ::mmap(nullptr, sizeof(StoreAlarmPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        std::perror("mmap store alarm");
        return;
    }
    page_ = new (page) StoreAlarmPage{};
}

StoreAlarm::~StoreAlarm()
{
    if (page_ != nullptr) {
        page_->~StoreAlarmPage();
        (void)::munmap(page_, sizeof(StoreAlarmPage));
    }
}

StoreAlarm::StoreAlarm(StoreAlarm &&other) noexcept : page_{other.page_} { other.page_ = nullptr; }

StoreAlarm &StoreAlarm::operator=(StoreAlarm &&other) noexcept
{
    std::swap(page_, other.page_);
    return *this;
}

void StoreAlarm::note(int error)
{
    if (page_ == nullptr || !storeIsGone(error)) {
        return;
    }
    page_->lastError.store(error, std::memory_order_relaxed);
    page_->raised.fetch_add(1, std::memory_order_release);
}

std::uint64_t StoreAlarm::raised() const
{
    return page_ == nullptr ? 0 : page_->raised.load(std::memory_order_acquire);
}

int StoreAlarm::lastError() const { return page_ == nullptr ? 0 : page_->lastError.load(std::memory_order_relaxed); }

} // namespace server
