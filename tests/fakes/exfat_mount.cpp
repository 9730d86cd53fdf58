/*
 * Creates a temporary exFAT file system: the constructor formats an image, attaches it to a loop
 * device and mounts it. A failed step ends the constructor without throwing, so a test must check
 * mounted() before using path().
 */
#include "fakes/exfat_mount.hpp"

#include <cstdio>

#include <sys/mount.h>

#include "fakes/mounts.hpp"

namespace tarnel::testing {

namespace fs = std::filesystem;

LoopExfat::LoopExfat(std::uint64_t size_bytes) : mount_point_(dir_.path() / "mnt") {
    const fs::path image = dir_.path() / "card.img";
    fs::create_directory(mount_point_);
    if (run_shell("truncate -s " + std::to_string(size_bytes) + " " + image.string() + " && mkfs.exfat " +
                  image.string() + " >/dev/null 2>&1") != 0)
        return;
    // The driver wants a block device, not an image file.
    if (FILE* pipe = ::popen(("losetup --find --show " + image.string()).c_str(), "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, pipe)) device_ = line;
        ::pclose(pipe);
    }
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    if (device_.empty()) return;
    mounted_ = run_shell("mount.exfat-fuse " + device_ + " " + mount_point_.string() + " >/dev/null 2>&1") == 0;
}

LoopExfat::~LoopExfat() {
    // A busy mount refuses the plain unmount; MNT_DETACH then takes it out of the tree at once.
    // Unmounting precedes the release of the loop device beneath it.
    if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) (void)::umount2(mount_point_.c_str(), MNT_DETACH);
    if (!device_.empty()) (void)run_shell("losetup -d " + device_ + " >/dev/null 2>&1");
}

}  // namespace tarnel::testing
