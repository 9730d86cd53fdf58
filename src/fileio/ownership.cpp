#include "fileio/ownership.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/file_writers.hpp"
#include "platform/mounts.hpp"

namespace tarnel::fileio {

namespace {

constexpr unsigned long kMsdosMagic = 0x4d44;
constexpr unsigned long kExfatMagic = 0x2011bab0;
constexpr unsigned long kNtfsMagic = 0x5346544e;
constexpr unsigned long kNtfs3Magic = 0x7366746e;
constexpr unsigned long kFuseMagic = 0x65735546;

// FUSE serves any file system; only its drivers of FAT, exFAT and NTFS (fuseblk is the block
// device form that exfat-fuse and ntfs-3g take; ntfs-3g on an image file is plain "fuse", with
// no subtype, which every libfuse driver else is given) stand every file on the mount's owner.
bool ownerless_fuse(dev_t device) {
    static constexpr std::array<std::string_view, 7> kOwnerless = {
        "fuseblk", "fuse", "fuse.exfat", "fuse.exfat-fuse", "fuse.fusefat", "fuse.ntfs-3g", "fuse.ntfs"};
    for (const auto& mount : platform::read_mount_table())
        if (makedev(mount.major, mount.minor) == device)
            return std::find(kOwnerless.begin(), kOwnerless.end(), mount.fs_type) != kOwnerless.end();
    return false;
}

bool keeps_no_owners(unsigned long fs_type, dev_t device) {
    if (fs_type == kMsdosMagic || fs_type == kExfatMagic || fs_type == kNtfsMagic || fs_type == kNtfs3Magic) return true;
    return fs_type == kFuseMagic && ownerless_fuse(device);
}

}  // namespace

bool is_users_own(int fd, const struct stat& st) {
    if (st.st_uid != ::geteuid()) return false;
    if (!platform::others_may_write(fd, st)) return true;
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && keeps_no_owners(static_cast<unsigned long>(fs.f_type), st.st_dev);
}

bool is_users_own(const std::filesystem::path& path, const struct stat& st) {
    if (st.st_uid != ::geteuid()) return false;
    if (!platform::others_may_write(path, st)) return true;
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 && keeps_no_owners(static_cast<unsigned long>(fs.f_type), st.st_dev);
}

}  // namespace tarnel::fileio
