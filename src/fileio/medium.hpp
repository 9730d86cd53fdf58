#pragma once
// Which medium (drive or card) a path lies on, told by what the medium itself carries: its file
// system's UUID or serial. A mount point is only where a medium happens to be: another drive of
// the same label takes it once the first is pulled. A device number is no better: a second card
// in the same reader gets the first one's, and the same drive plugged in again may get another.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/stat.h>

#include "platform/mounts.hpp"

namespace tarnel::fileio {

struct Medium {
    // "uuid:" and the file system's UUID or serial; for a file system without one, the loop
    // device's image file, the block device, or (tmpfs and the like) the mount itself, which no
    // other mount shares.
    std::string identity;
    std::string mount_point;
    // The mount table's type, and what the medium is formatted as ("vfat", "exfat", "ntfs",
    // "ext4"...), which a FUSE driver's type ("fuseblk") does not say.
    std::string fs_type;
    std::string format;
    // The mount it was found on: a new one when the medium is mounted again.
    std::uint64_t mount_id = 0;
};

// Media found once per mount: a batch asks for every file, and what a mount holds cannot change
// while it stays mounted. Safe to share between threads.
class MediumFinder {
public:
    // The medium of what `path` names or, for a path still to be made, of its nearest ancestor
    // that exists. Nothing when nothing on the path can be looked at.
    [[nodiscard]] std::optional<Medium> of_path(const std::string& path);
    // The medium of an open file.
    [[nodiscard]] std::optional<Medium> of_fd(int fd);
    // The same, with the file's status as look_at_open_file read it: one call fewer on a mount
    // already seen.
    [[nodiscard]] std::optional<Medium> of_open(int fd, const struct statx& status);
    // The medium of what `path` names (links followed), with what the kernel told of the file in
    // `status`: one call on a mount already seen. Nothing, and `status.stx_mask` 0, when the path
    // cannot be looked at.
    [[nodiscard]] std::optional<Medium> of_file(const std::string& path, struct statx& status);

private:
    [[nodiscard]] std::optional<Medium> of_target(int dir_fd, const char* path, int flags);
    // The medium of the target whose status was just read.
    [[nodiscard]] std::optional<Medium> of_looked(int dir_fd, const char* path, int flags, const struct statx& status);

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Medium> by_mount_;
};

// The status of an open file with what MediumFinder::of_open needs; false (errno set) when it
// cannot be read.
[[nodiscard]] bool look_at_open_file(int fd, struct statx& status);

// Parses the "KEY=value" lines of `blkid -o export`; the value of `key`, or empty.
[[nodiscard]] std::string blkid_value(const std::string& exported, const std::string& key);

}  // namespace tarnel::fileio
