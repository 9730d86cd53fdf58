#pragma once
// Who may reach the files of a file system that keeps no owners or modes of its own (FAT, exFAT,
// NTFS without a user map; through FUSE or the kernel). There every file reports the mount's
// owner and mode, 0777 as often as not, so a file's own owner and bits say nothing: what counts
// is who may reach the mount. Through FUSE only the user who mounted it may, unless it was mounted
// "allow_other"; otherwise the owner and mode of the mount's root are enforced for whoever can
// walk to it.
#include <filesystem>
#include <string>

namespace tarnel::platform {

struct MountReach {
    bool keeps_owners = true;        // false: the answers below hold for every file under it
    bool others_may_reach = false;   // another user may write there
    std::string mount_point;
    std::string fs_type;
};

// For the file system that `path` (an existing folder) lies on. One that cannot be found in the
// mount table keeps owners: each file is then judged by its own.
[[nodiscard]] MountReach mount_reach(const std::filesystem::path& path);

}  // namespace tarnel::platform
