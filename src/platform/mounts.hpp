#pragma once
// The mounted file systems as the kernel lists them in /proc/self/mountinfo, with what the
// volume list needs of each: capacities, the read-only flag and whether the backing block
// device is removable. Network and pseudo file systems are marked, not dropped, so the
// caller decides.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::platform {

struct MountRecord {
    std::string mount_point;     // unescaped, raw bytes
    std::string root;            // the folder of the file system seen there ("/" but for bind mounts)
    std::string fs_type;
    std::string source;
    unsigned major = 0;
    unsigned minor = 0;
    bool read_only = false;      // the mount's own flag or the super block's
    std::string super_options;   // the file system's own options ("rw,user_id=0,allow_other")
};

// Parses the text of a mountinfo file; malformed lines are skipped. Octal escapes (\040) in
// paths are undone.
[[nodiscard]] std::vector<MountRecord> parse_mountinfo(std::string_view text);
[[nodiscard]] std::vector<MountRecord> read_mount_table();
// The mount that `path` (an existing file or folder) lies on: the one on top for its device.
[[nodiscard]] std::optional<MountRecord> mount_holding(const std::filesystem::path& path);
// The option `name` of a comma-separated list: "" for a flag, the text after '=' for a value.
[[nodiscard]] std::optional<std::string_view> mount_option(std::string_view options, std::string_view name);

// The mount points that an fstab file names (second field, escapes undone): only absolute
// paths, so swap and "none" entries drop out. Comments, blank and short lines are skipped.
[[nodiscard]] std::vector<std::string> parse_fstab(std::string_view text);
// A missing or unreadable file names nothing; it is no error.
[[nodiscard]] std::vector<std::string> read_fstab(const std::filesystem::path& fstab = "/etc/fstab");

// False for network file systems (nfs, cifs, sshfs, ...).
[[nodiscard]] bool is_local_fs(std::string_view fs_type);
// False for kernel pseudo file systems (proc, sysfs, cgroup, ...): nothing a user browses.
[[nodiscard]] bool is_browsable_fs(std::string_view fs_type);

// The removable flag of the block device MAJ:MIN (its parent disk for a partition), or a
// device attached over USB. False for mounts without a block device.
[[nodiscard]] bool is_removable_device(unsigned major, unsigned minor,
                                       const std::filesystem::path& sys_dev_block = "/sys/dev/block");

struct Capacity {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};
// Zero capacities when the file system cannot be queried.
[[nodiscard]] Capacity query_capacity(const std::string& mount_point);

}  // namespace tarnel::platform
