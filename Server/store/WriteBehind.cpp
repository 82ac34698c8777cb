#include "store/WriteBehind.hpp"

#include <fcntl.h>
#include <linux/magic.h>

namespace server {

std::optional<WriteBehindRange> writeBehindRange(std::uint64_t written, std::uint64_t started)
{
    if (started >= written) {
        return std::nullopt;
    }
    const std::uint64_t whole = (written - started) / kWriteBehindChunk * kWriteBehindChunk;
    if (whole == 0) {
        return std::nullopt;
    }
    return WriteBehindRange{started, whole};
}

bool writeBehindPays(std::int64_t fileSystemType)
{
    return fileSystemType != TMPFS_MAGIC && fileSystemType != RAMFS_MAGIC;
}

void WriteBehind::start(bool on)
{
    on_ = on;
    written_ = 0;
    started_ = 0;
}

void WriteBehind::wrote(int file, std::size_t length)
{
    written_ += length;
    if (!on_) {
        return;
    }
    const std::optional<WriteBehindRange> range = writeBehindRange(written_, started_);
    if (!range) {
        return;
    }
    // A refusal says only that this cannot be had here; a real write error
    // shows again, and is reported, at the final flush.
    if (::sync_file_range(file, static_cast<off64_t>(range->offset), static_cast<off64_t>(range->length),
                          SYNC_FILE_RANGE_WRITE) < 0) {
        on_ = false;
        return;
    }
    started_ = range->offset + range->length;
}

} // namespace server
