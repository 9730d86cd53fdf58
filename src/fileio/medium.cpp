#include "fileio/medium.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/child_process.hpp"

namespace tarnel::fileio {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kLoopMajor = 7;
// statx's unique mount number, newer than the system's headers.
constexpr unsigned kMountIdUnique = 0x4000U;
constexpr auto kProbeTimeout = std::chrono::seconds(10);

std::string numbers(dev_t device) { return std::to_string(major(device)) + ":" + std::to_string(minor(device)); }

// What the system's own link folder names the block device by, where udev keeps one.
std::string uuid_from_links(dev_t block) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/disk/by-uuid", ec)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == block)
            return entry.path().filename().string();
    }
    return {};
}

// The super block read by blkid: directly where the device can be read (it is then the medium
// in the reader now, not one remembered), else from blkid's cache.
std::string probe_block(const std::string& device) {
    for (const bool low_level : {true, false}) {
        platform::ProcessOptions options;
        options.argv = low_level ? std::vector<std::string>{"blkid", "-p", "-o", "export", device}
                                 : std::vector<std::string>{"blkid", "-o", "export", device};
        options.timeout = kProbeTimeout;
        auto ran = platform::run_process(options);
        if (ran && ran->success() && !ran->standard_output.empty()) return ran->standard_output;
    }
    return {};
}

std::string image_of_loop(dev_t block) {
    std::ifstream in("/sys/dev/block/" + numbers(block) + "/loop/backing_file");
    std::string image;
    struct stat st {};
    if (!std::getline(in, image) || ::stat(image.c_str(), &st) != 0) return {};
    return "image:" + numbers(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string format_of_type(const std::string& fs_type) {
    if (fs_type == "msdos" || fs_type == "fuse.fusefat" || fs_type == "fuse.fatfs") return "vfat";
    if (fs_type == "fuse.exfat" || fs_type == "fuse.exfat-fuse") return "exfat";
    if (fs_type == "ntfs3" || fs_type == "fuse.ntfs-3g" || fs_type == "fuse.ntfs") return "ntfs";
    return fs_type;
}

struct NumberedMount {
    std::uint64_t id = 0;
    platform::MountRecord record;
    // A FUSE mount's owner, from its "user_id=" option.
    std::optional<uid_t> owner;
};

std::optional<uid_t> fuse_owner(const std::string& line) {
    const auto at = line.find(" user_id=");
    const auto comma = line.find(",user_id=");
    const auto found = std::min(at, comma);
    if (found == std::string::npos) return std::nullopt;
    const char* first = line.data() + found + 9;
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(first, line.data() + line.size(), uid);
    if (ec != std::errc() || end == first) return std::nullopt;
    return uid;
}

// The mount table with each mount's number (its first field), which the platform's reading of
// it leaves out.
std::vector<NumberedMount> numbered_mounts() {
    std::vector<NumberedMount> mounts;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        auto parsed = platform::parse_mountinfo(line);
        if (parsed.empty()) continue;
        std::uint64_t id = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (ec != std::errc() || end == line.data()) continue;
        const auto separator = line.find(" - ");
        auto owner = separator == std::string::npos ? std::nullopt : fuse_owner(line.substr(separator));
        mounts.push_back(NumberedMount{id, std::move(parsed.front()), owner});
    }
    return mounts;
}

std::vector<std::string> arguments_of(const fs::path& process) {
    std::ifstream in(process / "cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(std::move(argument));
    return arguments;
}

bool holds_fuse_device(const fs::path& process) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(process / "fd", ec)) {
        std::error_code link_error;
        if (fs::read_symlink(fd.path(), link_error) == "/dev/fuse") return true;
    }
    return false;
}

// The image file or device that a FUSE driver serves the mount at `mount_point` from, when the
// driver shows only its own name as the mount's source (fusefat does): its process, of the
// mount's owner and holding the FUSE device, names both on its command line. Nothing when no
// process, or two that name different sources, serve that mount point.
std::optional<fs::path> source_of_fuse_driver(const std::string& mount_point, uid_t owner) {
    std::optional<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat process {};
        if (::stat(entry.path().c_str(), &process) != 0 || process.st_uid != owner) continue;
        const auto arguments = arguments_of(entry.path());
        if (arguments.size() < 3 || std::find(arguments.begin() + 1, arguments.end(), mount_point) == arguments.end())
            continue;
        std::optional<fs::path> source;
        for (std::size_t i = 1; i < arguments.size() && !source; ++i) {
            const std::string& argument = arguments[i];
            if (argument == "-o") ++i;
            if (argument.empty() || argument.starts_with('-') || argument == mount_point) continue;
            const fs::path candidate = fs::path(argument).is_absolute() ? fs::path(argument) : entry.path() / "cwd" / argument;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
                source = fs::weakly_canonical(candidate, ec);
        }
        if (!source || !holds_fuse_device(entry.path())) continue;
        if (found && *found != *source) return std::nullopt;
        found = std::move(source);
    }
    return found;
}

// The medium's identity and format from the device or image file it is read from.
void identify_source(const fs::path& source, const struct stat& st, bool format_unknown, Medium& medium) {
    const std::string exported = probe_block(source.string());
    if (const std::string type = blkid_value(exported, "TYPE"); !type.empty() && format_unknown)
        medium.format = type == "ntfs" || type == "ntfs3" ? "ntfs" : type;
    std::string uuid = blkid_value(exported, "UUID");
    if (uuid.empty() && S_ISBLK(st.st_mode)) uuid = uuid_from_links(st.st_rdev);
    if (!uuid.empty()) medium.identity = "uuid:" + uuid;
    else if (S_ISREG(st.st_mode)) medium.identity = "image:" + numbers(st.st_dev) + ":" + std::to_string(st.st_ino);
    else if (major(st.st_rdev) == kLoopMajor) medium.identity = image_of_loop(st.st_rdev);
    if (medium.identity.empty()) medium.identity = "block:" + numbers(st.st_rdev);
}

Medium medium_of_record(std::uint64_t mount_id, const NumberedMount& numbered) {
    const platform::MountRecord& mount = numbered.record;
    Medium medium;
    medium.mount_point = mount.mount_point;
    medium.fs_type = mount.fs_type;
    medium.format = format_of_type(mount.fs_type);
    medium.mount_id = mount_id;
    struct stat st {};
    if (mount.source.starts_with("/dev/") && ::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        identify_source(mount.source, st, mount.fs_type == "fuseblk", medium);
        return medium;
    }
    // A FUSE drive known only by its driver's name is known by what the driver reads, so that
    // the same card mounted again (under a new mount and device number) is taken back.
    if (mount.fs_type.starts_with("fuse") && numbered.owner)
        if (const auto source = source_of_fuse_driver(mount.mount_point, *numbered.owner);
            source && ::stat(source->c_str(), &st) == 0) {
            identify_source(*source, st, mount.fs_type == "fuseblk", medium);
            return medium;
        }
    // Nothing outlasts such a mount: a tmpfs mounted again is empty, another one.
    medium.identity = "mount:" + std::to_string(mount_id) + ":" + std::to_string(mount.major) + ":" +
                      std::to_string(mount.minor);
    return medium;
}

// The file's status with the kernel's unique mount number, where it gives one, in one call.
bool look(int dir_fd, const char* path, int flags, struct statx& status) {
    if (::statx(dir_fd, path, flags, STATX_BASIC_STATS | kMountIdUnique, &status) == 0) return true;
    status.stx_mask = 0;
    return false;
}

}  // namespace

std::optional<Medium> MediumFinder::of_looked(int dir_fd, const char* path, int flags, const struct statx& status) {
    const dev_t device = makedev(status.stx_dev_major, status.stx_dev_minor);
    // The kernel's unique number (6.8 on) is never given to a later mount, so it may stand for
    // the medium mounted there; the number the mount table shows is given again.
    std::optional<std::uint64_t> unique;
    if ((status.stx_mask & kMountIdUnique) != 0) unique = status.stx_mnt_id;
    std::lock_guard lock(mutex_);
    if (unique)
        if (auto it = by_mount_.find(*unique); it != by_mount_.end()) return it->second;
    std::optional<std::uint64_t> listed;
    struct statx stx {};
    if (::statx(dir_fd, path, flags, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID) != 0)
        listed = stx.stx_mnt_id;
    const auto mounts = numbered_mounts();
    const NumberedMount* found = nullptr;
    for (const auto& mount : mounts) {
        // Without mount numbers, the last mount of the device: of two at one place it is the one seen.
        if (listed ? mount.id == *listed : makedev(mount.record.major, mount.record.minor) == device) found = &mount;
        if (found && listed) break;
    }
    if (!found) return std::nullopt;
    Medium medium = medium_of_record(unique.value_or(found->id), *found);
    if (unique) by_mount_[*unique] = medium;
    return medium;
}

std::optional<Medium> MediumFinder::of_target(int dir_fd, const char* path, int flags) {
    struct statx status {};
    if (!look(dir_fd, path, flags, status)) return std::nullopt;
    return of_looked(dir_fd, path, flags, status);
}

std::optional<Medium> MediumFinder::of_path(const std::string& path) {
    std::string current = path.empty() ? std::string(".") : path;
    while (true) {
        struct statx status {};
        if (look(AT_FDCWD, current.c_str(), 0, status)) return of_looked(AT_FDCWD, current.c_str(), 0, status);
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        while (current.size() > 1 && current.back() == '/') current.pop_back();
        const auto slash = current.rfind('/');
        if (current == "/" || current == ".") return std::nullopt;
        current = slash == std::string::npos ? "." : slash == 0 ? "/" : current.substr(0, slash);
    }
}

std::optional<Medium> MediumFinder::of_fd(int fd) { return of_target(fd, "", AT_EMPTY_PATH); }

std::optional<Medium> MediumFinder::of_open(int fd, const struct statx& status) {
    if (status.stx_mask == 0) return of_fd(fd);
    return of_looked(fd, "", AT_EMPTY_PATH, status);
}

bool look_at_open_file(int fd, struct statx& status) { return look(fd, "", AT_EMPTY_PATH, status); }

std::optional<Medium> MediumFinder::of_file(const std::string& path, struct statx& status) {
    if (!look(AT_FDCWD, path.c_str(), 0, status)) return std::nullopt;
    return of_looked(AT_FDCWD, path.c_str(), 0, status);
}

std::string blkid_value(const std::string& exported, const std::string& key) {
    std::istringstream lines(exported);
    const std::string prefix = key + "=";
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return {};
}

}  // namespace tarnel::fileio
