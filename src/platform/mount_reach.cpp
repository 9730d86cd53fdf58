#include "platform/mount_reach.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_writers.hpp"
#include "platform/mounts.hpp"

namespace tarnel::platform {

namespace {

bool is_fuse(std::string_view fs_type) {
    return fs_type == "fuse" || fs_type == "fuseblk" || fs_type.starts_with("fuse.");
}

bool keeps_no_owners(std::string_view fs_type) {
    static constexpr std::array<std::string_view, 5> kKernel = {"vfat", "msdos", "exfat", "ntfs3", "ntfs"};
    for (std::string_view type : kKernel)
        if (fs_type == type) return true;
    return is_fuse(fs_type);
}

// Whether another user may walk from the root to `point`: root may anyway, and a folder of the
// user's or root's that lets no one else through closes everything below it.
bool others_may_walk_to(const std::filesystem::path& point) {
    for (std::filesystem::path folder = point.parent_path();; folder = folder.parent_path()) {
        struct stat st{};
        if (::stat(folder.c_str(), &st) != 0) return true;
        const bool someone_elses = st.st_uid != ::geteuid() && st.st_uid != 0;
        const bool closed = !someone_elses && (st.st_mode & S_IXOTH) == 0 &&
                            ((st.st_mode & S_IXGRP) == 0 || is_private_group(st.st_gid));
        if (closed) return false;
        if (folder == folder.parent_path()) return true;
    }
}

}  // namespace

MountReach mount_reach(const std::filesystem::path& path) {
    MountReach reach;
    const auto found = mount_holding(path);
    if (!found || !keeps_no_owners(found->fs_type)) return reach;
    reach.keeps_owners = false;
    reach.mount_point = found->mount_point;
    reach.fs_type = found->fs_type;
    if (is_fuse(found->fs_type)) {
        // The kernel lets no one but the mounting user in, root included, without allow_other.
        unsigned owner = 0;
        const auto user_id = mount_option(found->super_options, "user_id");
        const bool known_owner = user_id && std::from_chars(user_id->data(), user_id->data() + user_id->size(), owner).ec == std::errc();
        if (!known_owner || owner != ::geteuid()) {
            reach.others_may_reach = true;
            return reach;
        }
        if (!mount_option(found->super_options, "allow_other")) return reach;
    }
    // Open to others: the modes that the mount reports are the ones the kernel goes by, for
    // whoever can walk to it.
    struct stat root{};
    const std::filesystem::path point(found->mount_point);
    reach.others_may_reach = others_may_walk_to(point) &&
                             (::stat(point.c_str(), &root) != 0 || root.st_uid != ::geteuid() || others_may_write(point, root));
    return reach;
}

}  // namespace tarnel::platform
