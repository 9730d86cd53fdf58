/*
 * Makes a card out of an image file: the constructor formats it, attaches it to a loop device and
 * mounts it through put_in(). A step that reports failure leaves its reason in unavailable_ and
 * ends the work there. The destructor undoes what was reached, going by mounted_ and device_.
 */
#include "fakes/loop_card.hpp"

#include "fakes/mounts.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnel::testing {

namespace fs = std::filesystem;

namespace {

// A serial of its own for each card made in this process, whatever the clock says.
std::string next_serial() {
    // The low 16 bits of the process id, then a counter, both in hex: process 4660 gives its first
    // card "12340001".
    static unsigned count = 0;
    char text[16];
    std::snprintf(text, sizeof text, "%04X%04X", static_cast<unsigned>(::getpid()) & 0xFFFF, ++count & 0xFFFF);
    return text;
}

}  // namespace

LoopCard::LoopCard(Format format, std::uint64_t size_bytes, const std::string& label, fs::path where)
    : format_(format), where_(std::move(where)) {
    if (format != Format::Ext4 && !fs::exists("/dev/fuse")) {
        unavailable_ = "no /dev/fuse: FUSE is not available here";
        return;
    }
    const fs::path image = dir_.path() / "card.img";
    { std::ofstream(image, std::ios::binary); }
    // Growing the file writes no data, so a large card takes little real disk space.
    fs::resize_file(image, size_bytes);
    fs::create_directories(where_);
    const std::string serial = next_serial();
    std::string make;
    switch (format) {
        case Format::Ext4: make = "mkfs.ext4 -q -F -L '" + label + "' " + image.string(); break;
        case Format::Fat32: make = "mkfs.vfat -F 32 -n '" + label + "' -i " + serial + " " + image.string(); break;
        case Format::Exfat: make = "mkfs.exfat -L '" + label + "' " + image.string(); break;
    }
    if (run_shell(make + " >/dev/null 2>&1") != 0) {
        unavailable_ = "formatting failed: " + make;
        return;
    }
    // The printed device name is kept for put_in() and for the detach at the end.
    device_ = capture("losetup --find --show " + image.string());
    if (device_.empty()) {
        unavailable_ = "no free loop device";
        return;
    }
    if (!put_in()) unavailable_ = "the card could not be mounted";
}

bool LoopCard::put_in() {
    // A mounted card is not mounted a second time on top of itself, and one without a device gives
    // false.
    if (mounted_ || device_.empty()) return mounted_;
    const std::string where = "'" + where_.string() + "'";
    switch (format_) {
        case Format::Ext4: mounted_ = ::mount(device_.c_str(), where_.c_str(), "ext4", 0, nullptr) == 0; break;
        case Format::Fat32: mounted_ = run_shell("fusefat -o rw+ " + device_ + " " + where + " >/dev/null 2>&1") == 0; break;
        case Format::Exfat: mounted_ = run_shell("mount.exfat-fuse " + device_ + " " + where + " >/dev/null 2>&1") == 0; break;
    }
    return mounted_;
}

void LoopCard::pull_out() {
    if (!mounted_) return;
    // Any descriptor on the mount serves syncfs. It is closed before the unmount, which it would
    // otherwise keep busy.
    if (const int fd = ::open(where_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        (void)::syncfs(fd);
        ::close(fd);
    }
    // A plain unmount fails while files are open; MNT_DETACH then takes the mount out of the tree
    // at once.
    if (::umount2(where_.c_str(), 0) != 0) (void)::umount2(where_.c_str(), MNT_DETACH);
    mounted_ = false;
}

// Unmounted first, because a loop device in use cannot be freed right away.
LoopCard::~LoopCard() {
    pull_out();
    if (!device_.empty()) (void)run_shell("losetup -d " + device_ + " >/dev/null 2>&1");
}

}  // namespace tarnel::testing
