// Starting the disk's writing of an upload while the rest of it is still
// arriving. Without it the whole file waits in the page cache until the
// final flush, which then pays for every byte in turn; with it each whole
// megabyte is handed to the disk as soon as it is in the file, and the final
// flush waits only for the tail. It is off where nothing is gained: on file
// systems kept in memory (tmpfs, ramfs), for files shorter than one
// megabyte (nothing is ever whole before the tail), and from the first
// refusal of the kernel on (a sandbox without the call, a file system that
// cannot take it): the final flush alone then writes it all, as it always
// could. It only starts writing, never waits for it, and never changes a
// byte of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace server {

// The unit handed to the disk at once: large enough that the calls cost
// nothing beside the data, small enough that the tail left to the final
// flush is short.
inline constexpr std::uint64_t kWriteBehindChunk = std::uint64_t{1024} * 1024;

struct WriteBehindRange {
    std::uint64_t offset;
    std::uint64_t length;
};

// With `written` bytes in the file and the writing of the first `started`
// of them already begun: the whole chunks to start now, or nothing while
// less than a chunk is waiting.
std::optional<WriteBehindRange> writeBehindRange(std::uint64_t written, std::uint64_t started);

// Whether a file system of this type (statfs's f_type) has a disk behind
// it whose writing is worth starting early.
bool writeBehindPays(std::int64_t fileSystemType);

// One file's progress. Off until switched on for a file.
class WriteBehind {
public:
    void start(bool on);
    // `length` more bytes were appended to `file`.
    void wrote(int file, std::size_t length);

private:
    bool on_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
};

} // namespace server
