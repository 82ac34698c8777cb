// An allocator for what the listener changes with every connection, and
// the list of descriptors it waits on, which poll writes with every wake-up.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include <poll.h>
#include <sys/mman.h>

namespace server {

// Memory the listener shares with the processes it forks instead of copying
// it to them. A private page the listener writes after a fork is copied,
// and the copy the forked process is left with is one more page of its own;
// the listener's table of connections changes with every connection, so
// each serving process would hold a page of it for its whole life. A shared
// mapping is not copied: the serving processes see the listener's later
// writes, and never read them. The same holds for the descriptors the
// listener waits on, whose results poll writes with every wake-up.
template <typename T>
struct SharedPages {
    using value_type = T;

    SharedPages() = default;
    template <typename U>
    explicit SharedPages(const SharedPages<U> & /*other*/) noexcept
    {
    }

    T *allocate(std::size_t count)
    {
        void *pages = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T *>(pages);
    }

    void deallocate(T *pages, std::size_t count) noexcept { (void)::munmap(pages, count * sizeof(T)); }

    template <typename U>
    bool operator==(const SharedPages<U> & /*other*/) const noexcept
    {
        return true;
    }
};

// What the listener waits on: poll writes each entry's result.
using PollList = std::vector<struct pollfd, SharedPages<struct pollfd>>;

} // namespace server
