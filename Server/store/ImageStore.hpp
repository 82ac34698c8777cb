// An upload on its way to disk: the incoming file and its commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "Wire.hpp"
#include "store/DataIntake.hpp"
#include "store/ExistingName.hpp"
#include "store/StoreAlarm.hpp"
#include "store/WriteBehind.hpp"

namespace server {

// An upload on its way to disk: a file in the working directory that has no
// name until commit(), so neither a failed upload nor a serving process that
// is killed half-way leaves anything behind, and an existing file is replaced
// only by a complete new one that is already on disk. (Where the file system
// has no unnamed files, a temporary name
// ".incoming-<host>-<pidns>-<pid>-<random>.<name>" stands in; it is removed
// on every failure, but a killed process leaves it, and its name tells
// which host, namespace and process it belonged to: see TemporaryName.hpp.
// While the process keeps it, it holds a lock on it that the sweeps of
// every server respect: see SweepLock.hpp.) Every failure is reported on standard error as a line
// of its own (StoreFailure.hpp).

// What a connection keeps from one upload to the next, so that each upload
// after the first costs fewer calls: the pipe its data passes through and
// the working directory, whose entry for each file is flushed at the end;
// and the listener's alarm, told of a failure that says the store is gone
// (none: nobody to tell). Made at the first upload, never for a connection
// without one.
struct StoreTools {
    explicit StoreTools(StoreAlarm *storeAlarm = nullptr);
    DataIntake intake;
    wire::Fd directory;
    StoreAlarm *alarm;
};

class IncomingImage {
public:
    // Creates the file of an upload to be stored as `name` (and opens the
    // working directory if `tools` has it not yet). A failure is reported at
    // once and makes canStore() false.
    IncomingImage(StoreTools &tools, std::string_view name);
    ~IncomingImage();
    IncomingImage(const IncomingImage &) = delete;
    IncomingImage &operator=(const IncomingImage &) = delete;

    // Asked before the upload is accepted, so that a client is refused
    // before it sends its data: the file could be created, nothing at `name`
    // stands in the way (a directory, a file the server may not write), and
    // the file system has room for `imagesize` bytes among the blocks free to
    // unprivileged users. Nothing is reserved: space a stranger could hold
    // without sending a byte is not given away. On false the file is gone.
    bool canStore(const char *name, std::int32_t imagesize);

    // Takes up to `maxLength` bytes off the socket and appends them to the
    // file. Returns the number taken, 0 at the end of the stream, or -1 with
    // errno set when the read failed (an expired receive time-out included).
    // Once a write has failed the file is dropped at once and later data is
    // only taken off the socket, so a full disk is freed while the sender,
    // still in step, goes on to its verdict.
    ssize_t takeFrom(int sock, std::size_t maxLength);

    // Puts the complete file under `name` so that it survives a power cut
    // from the moment this returns true: the data is flushed, then the file
    // gets its name (replacing an existing one atomically), then the
    // directory is flushed. A replaced file hands on its permission bits only
    // when it belongs to the server's own user; one the server may not write
    // to is not replaced. On false the file is gone and the name holds what
    // it held before.
    bool commit(const char *name);

    // Drops the file of a failed upload, leaving nothing of it.
    void discard();

private:
    // Reports the failed step (errno's) and tells the alarm of it.
    void fail(const char *context);
    bool takeOverPermissions(const ExistingName &existing);
    bool putInPlace(const char *name, const ExistingName &existing, bool &exchanged);
    void undoPlacement(const char *name, const ExistingName &existing, bool exchanged);

    bool placeUnderFreshName(const char *name, bool &placed);

    StoreTools &tools_;
    wire::Fd file_;
    // What stood at the name when the upload was accepted: the name is
    // looked at once, and only looked at again when a fresh name was taken
    // meanwhile.
    ExistingName existing_;
    // Where unnamed files are not supported, the file has a temporary name
    // from the start; an unnamed one gets one just before its final name.
    std::string temporaryPath_;
    // A second descriptor of the file while it has, or is about to get, a
    // temporary name: it holds the lock that keeps every server's sweep off
    // the file (SweepLock.hpp), also after file_ is closed before the
    // rename, until the file has its final name or is gone.
    wire::Fd sweepLock_;
    // The file commit() replaced, held open until the image goes after the
    // verdict, so that freeing its pages and blocks is not paid before it.
    wire::Fd replaced_;
    WriteBehind writeBehind_;
    // A temporary whose removal failed, tried again when the image goes.
    std::string leftover_;
};

} // namespace server
