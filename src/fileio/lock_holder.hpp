#pragma once
// Who holds the whole-file lock (flock) on a file. Another copy of this program's user waits for
// its copy to end; a lock of another user's process holds no copy of the user's, and nothing says
// when he lets it go, so a job must not wait on it for long.
#include <sys/stat.h>

namespace tarnel::fileio {

enum class LockHolder {
    None,        // the kernel lists no such lock on the file
    OwnUser,     // each process holding one runs as this process's user
    OtherUser,   // one runs as another user, or its user cannot be told
};

// For the file of status `file` (its device and inode), as /proc/locks lists its locks.
[[nodiscard]] LockHolder flock_holder(const struct stat& file);

}  // namespace tarnel::fileio
