// The upload directory by its path: the server stores in its working
// directory, and a directory that went away (a network file system's mount
// that died and was mounted again, a directory removed and made again) can
// only be had again by the path the server was started in, since the
// working directory stays the dead one. Under the service manager that path
// is the unit's WorkingDirectory.
#pragma once

#include <cstdint>
#include <string>

namespace server {

struct StartDirectory {
    std::string path;               // empty: not known (the directory was gone already)
    std::int64_t fileSystemType = 0; // statfs's f_type at start
};

// Where the server was started: $PWD where it names the working directory
// (a path through a symbolic link stays as the operator wrote it), else the
// kernel's name for it.
StartDirectory startDirectory();

enum class Reopening {
    Reopened,    // the working directory is now the one at the path
    Unchanged,   // the path still names the working directory
    Missing,     // nothing stands at the path
    Unreachable, // the path cannot be looked at (errno in `error`)
    Foreign,     // a directory of another kind of file system stands there
};

// Makes the directory at `start.path` the working directory when it is not
// the working directory already, is a directory and is on the same kind of
// file system as at start (a mount that is gone shows the directory below
// it, which must not take the uploads meant for the volume).
Reopening reopenStartDirectory(const StartDirectory &start, int &error);

} // namespace server
