/*
 * Builds real mounts for tests out of tmpfs, loop devices, bind mounts, overlays and FUSE drivers,
 * and slows reads through a cgroup. The shell helpers run the system tools, and the classes own
 * what those tools create: a constructor sets it up and the destructor undoes it in reverse,
 * mounts before the loop devices under them. A refused mount is kept as a flag or a reason text
 * instead of being thrown, so a test has to ask before it uses the path.
 */
#include "fakes/mounts.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tarnel::testing {

namespace fs = std::filesystem;

int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    // A shell ended by a signal, or never started, gives -1, which no real exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A command that cannot be started gives an empty string, the same as one that prints nothing. The
// callers that attach loop devices take empty as failure.
std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

namespace {

void detach_mount(const fs::path& where) {
    // A plain unmount fails while something still uses the mount. The lazy one then takes it out
    // of the tree at once and lets the kernel finish after the last user.
    if (::umount2(where.c_str(), 0) != 0) (void)::umount2(where.c_str(), MNT_DETACH);
}

bool write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    // The stream buffers the text, so a control file that refuses it shows the error only once the
    // write happens. Without the flush the result would be read too early.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

std::string tool_hash(const std::string& tool, const fs::path& file) {
    const std::string line = capture(tool + " '" + file.string() + "'");
    // The tools print the hash first, so "9f3c  /tmp/a" gives "9f3c". Without a space, find
    // returns npos and the whole line is kept.
    return line.substr(0, line.find(' '));
}

std::vector<char> random_bytes(std::size_t size, std::uint32_t seed) {
    std::vector<char> bytes(size);
    std::mt19937_64 generator(seed);
    std::size_t i = 0;
    // Whole 8-byte draws first, then one draw for each byte left. A size of 20 takes two draws for
    // bytes 0 to 15 and four more for bytes 16 to 19.
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = generator();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    for (; i < size; ++i) bytes[i] = static_cast<char>(generator());
    return bytes;
}

void write_file(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty.
std::vector<char> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

TmpfsMount::TmpfsMount(std::uint64_t size_bytes) : point_(dir_.path()) { mount(size_bytes); }

TmpfsMount::TmpfsMount(std::uint64_t size_bytes, std::filesystem::path mount_point) : point_(std::move(mount_point)) {
    std::error_code ec;
    // An error here is not looked at, because mounting on a missing folder fails too and leaves
    // mounted_ false.
    std::filesystem::create_directories(point_, ec);
    mount(size_bytes);
}

void TmpfsMount::mount(std::uint64_t size_bytes) {
    const std::string options = "size=" + std::to_string(size_bytes);
    mounted_ = ::mount("tmpfs", point_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

CardWithFolderLink::CardWithFolderLink(const std::vector<char>& content) {
    EXPECT_TRUE(card.mounted());
    // This also creates DCIM, the parent that the folder link below needs.
    std::filesystem::create_directories(own_file.parent_path());
    write_file(own_file, content);
    write_file(outside_file, content);
    std::filesystem::create_directory_symlink(elsewhere.path(), link);
}

TmpfsMount::~TmpfsMount() {
    // The destructor body runs before dir_ is destroyed, so the mount is gone by the time its
    // folder is dealt with.
    if (mounted_) detach_mount(point_);
}

void TmpfsMount::unmount() {
    if (mounted_) detach_mount(point_);
    // Keeps the destructor from unmounting whatever may lie at the same path by then.
    mounted_ = false;
}

bool fill_up(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::vector<char> zeros(1 << 16);
    // Smaller writes after the large ones take what is left of the last pages.
    bool full = false;
    // The sizes go 65536, 4096, 256, 16, 1. Each is written until ENOSPC, then the next smaller
    // one tries the remaining gap. Only a refused single byte proves that nothing is left.
    for (std::size_t chunk = zeros.size(); chunk >= 1 && !full; chunk /= 16) {
        while (true) {
            const ssize_t n = ::write(fd, zeros.data(), chunk);
            // A short write counts as progress; the next round meets the error.
            if (n >= 0) continue;
            if (errno == EINTR) continue;
            if (errno != ENOSPC) {
                ::close(fd);
                return false;
            }
            if (chunk == 1) full = true;
            break;
        }
    }
    ::close(fd);
    return full;
}

// Each early end leaves mounted_ false. The image is created empty and then stretched, so it takes
// up disk space only where something is written.
LoopExt4::LoopExt4(std::uint64_t size_bytes)
    : image_(dir_.path() / "card.img"), saved_image_(dir_.path() / "card.saved.img"),
      mount_point_(dir_.path() / "mnt") {
    fs::create_directory(mount_point_);
    {
        std::ofstream(image_, std::ios::binary);
    }
    fs::resize_file(image_, size_bytes);
    // 4 KiB blocks: the file's extents then map straight to device offsets for O_DIRECT.
    if (run_shell("mkfs.ext4 -q -F -b 4096 -O ^has_journal " + image_.string() + " >/dev/null 2>&1") != 0) return;
    attach_and_mount(image_, false);
}

void LoopExt4::attach_and_mount(const fs::path& image, bool read_only) {
    // With --show, losetup prints the device it picked, such as /dev/loop3. The name stays in
    // device_ even if the mount below fails, so the destructor still frees it.
    device_ = capture(std::string("losetup --find --show ") + (read_only ? "-r " : "") + image.string());
    if (device_.empty()) return;
    mounted_ = ::mount(device_.c_str(), mount_point_.c_str(), "ext4", read_only ? MS_RDONLY : 0, nullptr) == 0;
}

LoopExt4::~LoopExt4() {
    // The second mounts go first, each before its own loop device, because a mounted device is
    // busy.
    for (const auto& [where, device] : again_) {
        detach_mount(where);
        (void)run_shell("losetup -d " + device + " >/dev/null 2>&1");
    }
    if (mounted_) detach_mount(mount_point_);
    // A device still busy (a lazily detached mount) is freed by the kernel when its last user goes.
    if (!device_.empty()) (void)run_shell("losetup -d " + device_ + " >/dev/null 2>&1");
}

// Asks the kernel for the file's block map. An open or ioctl that fails gives an empty list, and a
// file in more than 64 pieces yields its first 64.
std::vector<LoopExt4::Extent> LoopExt4::extents(const fs::path& file) const {
    std::vector<Extent> result;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result;
    constexpr unsigned kMax = 64;
    // The kernel fills one block of memory: the header, directly followed by the array of extents.
    std::vector<char> storage(sizeof(fiemap) + kMax * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(storage.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Flushes the file first, since data still waiting in memory may have no place on the device
    // yet.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kMax;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) == 0)
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
            result.push_back({map->fm_extents[i].fe_logical, map->fm_extents[i].fe_physical,
                              map->fm_extents[i].fe_length});
    ::close(fd);
    return result;
}

// Writes to the image file and not through the mount. The image is attached without an offset, so
// a physical offset from extents() is also the offset in the image: 1048576 there is byte 1048576
// here.
void LoopExt4::overwrite_device(std::uint64_t physical_offset, const std::vector<char>& bytes) const {
    const int fd = ::open(image_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(physical_offset));
    (void)::fsync(fd);
    ::close(fd);
}

// The order matters: sync, drop the cached pages, save a copy, shrink the device to nothing, then
// detach. The lazy unmount lets a reader that already has the file open keep its descriptor, and
// its next uncached read meets the emptied device.
void LoopExt4::pull_out(const fs::path& file_being_read) {
    if (!mounted_) return;
    // What the card holds now, written through to the image, is what comes back with put_back.
    if (const int fs_fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fs_fd >= 0) {
        (void)::syncfs(fs_fd);
        ::close(fs_fd);
    }
    // Only clean pages can be dropped, so this has to follow the sync.
    if (const int fd = ::open(file_being_read.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    // Has to come before the image is cut to zero, as put_back mounts this copy.
    fs::copy_file(image_, saved_image_, fs::copy_options::overwrite_existing);
    fs::resize_file(image_, 0);
    // The loop device remembers its old size until it is told to look at the backing file again.
    if (const int dev = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC); dev >= 0) {
        (void)::ioctl(dev, LOOP_SET_CAPACITY, 0);
        ::close(dev);
    }
    (void)::umount2(mount_point_.c_str(), MNT_DETACH);
    mounted_ = false;
    (void)run_shell("losetup -d " + device_ + " >/dev/null 2>&1");
    previous_device_ = device_;
    // With the name cleared and mounted_ false, the destructor does not release the same device
    // twice.
    device_.clear();
}

std::string LoopExt4::device_numbers() const {
    struct stat st {};
    if (device_.empty() || ::stat(device_.c_str(), &st) != 0) return {};
    // st_rdev is the device that the node stands for; st_dev would be the file system that holds
    // the node. /dev/loop3 gives "7:3", the form ReadThrottle takes.
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// Dirty pages survive the advice to drop them, so the data is written out first.
void LoopExt4::drop_cached(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void LoopExt4::put_back() {
    if (mounted_) return;
    // The original image was emptied by pull_out, so the saved copy is attached.
    attach_and_mount(saved_image_, true);
}

void LoopExt4::put_back_renumbered() {
    if (mounted_) return;
    // Loop devices held meanwhile, so that the card cannot get its old number back.
    std::vector<std::string> held;
    const fs::path blocker = dir_.path() / "blocker.img";
    { std::ofstream(blocker, std::ios::binary); }
    fs::resize_file(blocker, 1 << 20);
    for (int i = 0; i < 8; ++i) {
        // Prints the first free device without taking it. If that is the old /dev/loop3, the
        // blocker occupies it and the next round sees another, say /dev/loop4, which ends the
        // loop.
        const std::string free_device = capture("losetup --find");
        if (free_device.empty() || free_device != previous_device_) break;
        held.push_back(capture("losetup --find --show " + blocker.string()));
    }
    attach_and_mount(saved_image_, false);
    // Released only after the card has its device, or the old number would be on offer again.
    for (const auto& device : held) (void)run_shell("losetup -d " + device + " >/dev/null 2>&1");
}

bool LoopExt4::mount_again(const fs::path& where) {
    if (!mounted_) return false;
    // The second mount reads from the image, so what the first still holds in memory has to get
    // there first.
    if (const int fs_fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fs_fd >= 0) {
        (void)::syncfs(fs_fd);
        ::close(fs_fd);
    }
    const std::string device = capture("losetup --find --show -r " + image_.string());
    if (device.empty()) return false;
    fs::create_directories(where);
    // noload keeps ext4 from touching a journal, as the file system is in use through the first
    // mount.
    if (::mount(device.c_str(), where.c_str(), "ext4", MS_RDONLY, "noload") != 0) {
        (void)run_shell("losetup -d " + device + " >/dev/null 2>&1");
        return false;
    }
    // Recorded only on success; the failure path above has already freed its device.
    again_.emplace_back(where, device);
    return true;
}

BindMount::BindMount(const fs::path& folder) {
    mounted_ = ::mount(folder.c_str(), dir_.path().c_str(), nullptr, MS_BIND, nullptr) == 0;
}

BindMount::~BindMount() {
    if (mounted_) detach_mount(dir_.path());
}

OverlayOnTwoFileSystems::OverlayOnTwoFileSystems() : merged_(dir_.path() / "merged") {
    // Both layers are members, so they are set up before this body runs and outlive the overlay
    // unmounted in the destructor.
    if (!lower_.mounted() || !upper_.mounted()) return;
    // Made directly in the lower layer before the overlay exists, so the folder belongs to that
    // layer.
    fs::create_directory(lower_.path() / "Backup");
    fs::create_directory(merged_);
    // Overlayfs wants upperdir and workdir on the same file system, hence two folders side by side
    // on the tmpfs.
    fs::create_directory(upper_.path() / "upper");
    fs::create_directory(upper_.path() / "work");
    const std::string options = "lowerdir=" + lower_.path().string() + ",upperdir=" + (upper_.path() / "upper").string() +
                                ",workdir=" + (upper_.path() / "work").string();
    mounted_ = ::mount("overlay", merged_.c_str(), "overlay", 0, options.c_str()) == 0;
}

OverlayOnTwoFileSystems::~OverlayOnTwoFileSystems() {
    if (mounted_) detach_mount(merged_);
}

// Each step that fails leaves its reason and ends the set-up. A device attached by then stays in
// device_ for the destructor.
LoopExfat::LoopExfat(std::uint64_t size_bytes) : mount_point_(dir_.path() / "mnt") {
    if (!fs::exists("/dev/fuse")) {
        unavailable_ = "no /dev/fuse: FUSE is not available here";
        return;
    }
    if (run_shell("command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null") != 0) {
        unavailable_ = "the exFAT FUSE driver (exfat-fuse, exfatprogs) is not installed";
        return;
    }
    const fs::path image = dir_.path() / "card.img";
    { std::ofstream(image, std::ios::binary); }
    fs::resize_file(image, size_bytes);
    fs::create_directory(mount_point_);
    if (run_shell("mkfs.exfat " + image.string() + " >/dev/null 2>&1") != 0) {
        unavailable_ = "mkfs.exfat failed";
        return;
    }
    device_ = capture("losetup --find --show " + image.string());
    if (device_.empty()) {
        unavailable_ = "no free loop device";
        return;
    }
    // Goes through the public method so that the first mount is also listed in mounts_ and gets
    // unmounted.
    if (!mount_again(mount_point_)) unavailable_ = "mount.exfat-fuse failed";
}

bool LoopExfat::mount_again(const fs::path& where) {
    if (device_.empty()) return false;
    fs::create_directories(where);
    if (run_shell("mount.exfat-fuse " + device_ + " '" + where.string() + "' >/dev/null 2>&1") != 0) return false;
    mounts_.push_back(where);
    return true;
}

LoopExfat::~LoopExfat() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) detach_mount(*it);
    if (!device_.empty()) (void)run_shell("losetup -d " + device_ + " >/dev/null 2>&1");
}

FuseImage::FuseImage(Driver driver, std::uint64_t size_bytes) : mount_point_(dir_.path() / "mnt") {
    const bool fat = driver == Driver::Fat32;
    if (!fs::exists("/dev/fuse")) {
        unavailable_ = "no /dev/fuse: FUSE is not available here";
        return;
    }
    const std::string tools = fat ? "mkfs.vfat fusefat" : "mkfs.ntfs ntfs-3g";
    if (run_shell("for t in " + tools + "; do command -v $t >/dev/null || exit 1; done") != 0) {
        unavailable_ = "the FUSE driver or its mkfs (" + tools + ") is not installed";
        return;
    }
    const fs::path image = dir_.path() / "drive.img";
    { std::ofstream(image, std::ios::binary); }
    fs::resize_file(image, size_bytes);
    fs::create_directory(mount_point_);
    const std::string made = fat ? "mkfs.vfat -F 32 " + image.string() : "mkfs.ntfs -F -Q " + image.string();
    if (run_shell(made + " >/dev/null 2>&1") != 0) {
        unavailable_ = "formatting the image failed";
        return;
    }
    // Only Ntfs gets a loop device. NtfsOnImage leaves device_ empty, and the mount command below
    // then falls back to the image file.
    if (driver == Driver::Ntfs) {
        device_ = capture("losetup --find --show " + image.string());
        if (device_.empty()) {
            unavailable_ = "no free loop device";
            return;
        }
    }
    const std::string mount = fat ? "fusefat -o rw+ " + image.string() + " '" + mount_point_.string() + "'"
                                  : "ntfs-3g " + (device_.empty() ? image.string() : device_) + " '" +
                                        mount_point_.string() + "'";
    mounted_ = run_shell(mount + " >/dev/null 2>&1") == 0;
    if (!mounted_) unavailable_ = "mounting the image failed";
}

FuseImage::~FuseImage() {
    if (mounted_) detach_mount(mount_point_);
    if (!device_.empty()) (void)run_shell("losetup -d " + device_ + " >/dev/null 2>&1");
}

// Puts the process into a cgroup of its own and sets a read limit there for one device. Version 1
// is recognised by its blkio file; otherwise version 2 is expected.
ReadThrottle::ReadThrottle(const std::string& device_numbers, std::uint64_t bytes_per_second)
    : device_(device_numbers) {
    if (::geteuid() != 0) {
        unavailable_ = "needs root";
        return;
    }
    v1_ = fs::exists("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device");
    root_ = v1_ ? "/sys/fs/cgroup/blkio" : "/sys/fs/cgroup";
    if (!v1_) {
        if (!fs::exists(root_ / "cgroup.controllers")) {
            unavailable_ = "no block I/O cgroup";
            return;
        }
        (void)write_text(root_ / "cgroup.subtree_control", "+io");
    }
    // The group the process leaves, to go back to: "0::/x" on version 2, "N:blkio:/x" on version 1.
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        // For "0::/x" the colons are at 1 and 2, so controllers is empty and the group is "/x".
        // For "4:blkio:/x" they are at 1 and 7, which gives "blkio" and "/x".
        const auto second = line.find(':', line.find(':') + 1);
        const std::string controllers = line.substr(line.find(':') + 1, second - line.find(':') - 1);
        if ((v1_ && controllers == "blkio") || (!v1_ && controllers.empty())) previous_group_ = line.substr(second + 1);
    }
    group_ = root_ / ("quorvel-test-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directories(group_, ec);
    // For device 7:3 and 1000000 bytes this is "7:3 1000000" on version 1 and "7:3 rbps=1000000"
    // on version 2.
    const std::string rule = v1_ ? device_ + " " + std::to_string(bytes_per_second)
                                 : device_ + " rbps=" + std::to_string(bytes_per_second);
    if (ec || !write_text(group_ / "cgroup.procs", std::to_string(::getpid())) ||
        !write_text(group_ / (v1_ ? "blkio.throttle.read_bps_device" : "io.max"), rule))
        unavailable_ = "the block I/O cgroup refused the limit";
}

ReadThrottle::~ReadThrottle() {
    // Empty when the constructor gave up before choosing a group. Otherwise the limit is lifted
    // and the process moved back even after a partial failure. relative_path drops the leading
    // slash, without which joining "/x" to root_ would give just "/x".
    if (group_.empty()) return;
    (void)write_text(group_ / (v1_ ? "blkio.throttle.read_bps_device" : "io.max"),
                     v1_ ? device_ + " 0" : device_ + " rbps=max");
    (void)write_text(root_ / fs::path(previous_group_).relative_path() / "cgroup.procs", std::to_string(::getpid()));
    std::error_code ec;
    // A cgroup can be removed only once no process is in it, so this comes last.
    fs::remove(group_, ec);
}

}  // namespace tarnel::testing
