#include "fileio/same_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"
#include "util/text.hpp"

namespace tarnel::fileio {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kLoopMajor = 7;

// File systems known to find a name in any case, for a folder that gives nothing to ask (an empty
// root). fuseblk is most often exFAT or NTFS; taking it for folding can only make two spellings
// one, which refuses a copy rather than losing one.
bool folds_case_type(std::string_view fs_type) {
    static constexpr std::array<std::string_view, 11> kFolding = {
        "vfat", "msdos", "exfat", "fuseblk", "fuse.exfat", "fuse.exfat-fuse", "fuse.fusefat", "hfsplus", "cifs",
        "smb3", "ntfs"};
    return std::find(kFolding.begin(), kFolding.end(), fs_type) != kFolding.end();
}

// The name with the case of its ASCII letters swapped; empty for a name that has none.
std::string other_case(std::string_view name) {
    std::string swapped(name);
    bool changed = false;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else continue;
        changed = true;
    }
    return changed ? swapped : std::string();
}

// The names in the folder open at `folder_fd`, up to the first for which `stop` says true.
void list_folder(int folder_fd, const std::function<bool(std::string_view)>& stop) {
    const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    struct CloseListing {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    const std::unique_ptr<DIR, CloseListing> listing(::fdopendir(listing_fd));
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != ".." && stop(name)) return;
    }
}

// Whether the folder open at `folder_fd` finds its entry `entry` (as lstat saw it) under the other
// spelling `swapped` too. Some drivers (FAT through FUSE) give each spelling an inode number of its
// own: an entry that is not the same file is then told apart by whether the folder lists it.
std::optional<bool> finds_other_spelling(int folder_fd, const struct stat& entry, const std::string& swapped) {
    struct stat other {};
    if (::fstatat(folder_fd, swapped.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
    if (other.st_dev != entry.st_dev) return std::nullopt;
    if (other.st_ino == entry.st_ino) return true;
    bool listed = false;
    list_folder(folder_fd, [&](std::string_view name) { return listed = name == swapped; });
    return !listed;
}

// Whether the folder at `folder` finds names in any case, found out by asking it for one of its
// names in the other case, or else its parents for the folder's own name and those above it on the
// same file system. Nothing when no name there has a letter to change.
std::optional<bool> ask_folds_case(const std::string& folder) {
    const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::optional<bool> answer;
    list_folder(fd.get(), [&](std::string_view name) {
        const std::string swapped = other_case(name);
        struct stat entry {};
        if (swapped.empty() || ::fstatat(fd.get(), std::string(name).c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        answer = finds_other_spelling(fd.get(), entry, swapped);
        return answer.has_value();
    });
    if (answer) return answer;
    for (fs::path current(folder); current.has_relative_path(); current = current.parent_path()) {
        const std::string swapped = other_case(current.filename().string());
        if (swapped.empty()) continue;
        const platform::UniqueFd parent(::open(current.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat parent_st {};
        if (!parent || ::fstat(parent.get(), &parent_st) != 0 || parent_st.st_dev != st.st_dev) break;
        struct stat named {};
        if (::fstatat(parent.get(), current.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if ((answer = finds_other_spelling(parent.get(), named, swapped))) return answer;
    }
    return std::nullopt;
}

// Whether the folder at `folder` (a real path) finds a name in any case. ext4 and f2fs fold case
// only in the folders marked so (chattr +F), which the mark tells even of an empty one.
bool folder_folds_case(const std::string& folder, std::string_view fs_type) {
    if (fs_type == "ext4" || fs_type == "f2fs") {
        const platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        int flags = 0;
        return fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
    }
    if (auto asked = ask_folds_case(folder)) return *asked;
    return folds_case_type(fs_type);
}

std::string folded(std::string_view name, bool folds) { return folds ? util::fold_name_case(name) : std::string(name); }

bool under(const std::string& path, const std::string& mount_point) {
    if (mount_point == "/") return true;
    return path.starts_with(mount_point) && (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

std::string device_text(std::string_view kind, dev_t device) {
    return std::string(kind) + ":" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::optional<std::string> real_path_of(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

}  // namespace

bool same_place(const Place& a, const Place& b) {
    if (a.device == b.device && a.inode == b.inode && a.missing == b.missing) return true;
    return !a.volume.empty() && a.volume == b.volume && a.path == b.path;
}

const platform::MountRecord* PlaceFinder::mount_of(const std::string& real_path, dev_t device) {
    for (int pass = 0; pass < 2; ++pass) {
        if (!read_ || pass == 1) {
            mounts_ = platform::read_mount_table();
            read_ = true;
        }
        // The deepest mount over the path; of two on one point, the later one hides the other.
        const platform::MountRecord* found = nullptr;
        for (const auto& mount : mounts_)
            if (under(real_path, mount.mount_point) && (!found || mount.mount_point.size() >= found->mount_point.size()))
                found = &mount;
        if (found && makedev(found->major, found->minor) == device) return found;
    }
    return nullptr;
}

// A block device is known by its number; a loop device by the image file behind it, since the
// same card image can be attached twice.
const std::string& PlaceFinder::volume_of(const platform::MountRecord& mount) {
    const std::string key = mount.source + '\n' + std::to_string(mount.major) + ":" + std::to_string(mount.minor);
    auto [at, added] = volumes_.try_emplace(key);
    if (!added) return at->second;
    std::string volume = device_text("dev", makedev(mount.major, mount.minor));
    struct stat st {};
    if (mount.source.starts_with("/dev/") && ::stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        volume = device_text("block", st.st_rdev);
        if (major(st.st_rdev) == kLoopMajor) {
            std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev)) + "/loop/backing_file");
            std::string image;
            struct stat image_st {};
            if (std::getline(in, image) && ::stat(image.c_str(), &image_st) == 0)
                volume = device_text("image", image_st.st_dev) + ":" + std::to_string(image_st.st_ino);
        }
    }
    at->second = std::move(volume);
    return at->second;
}

std::optional<Place> PlaceFinder::look_up(const std::string& path) {
    // Walked up by text until a folder exists: the kernel resolves links and ".." in what
    // exists, and what does not is made by its text.
    std::string current = path.empty() ? std::string(".") : path;
    std::vector<std::string> missing;
    struct stat st {};
    while (true) {
        while (current.size() > 1 && current.back() == '/') current.pop_back();
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::nullopt;
            break;
        }
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        const auto slash = current.rfind('/');
        if (current == "/" || current == ".") return std::nullopt;
        if (slash == std::string::npos) {
            missing.push_back(current);
            current = ".";
        } else {
            missing.push_back(current.substr(slash + 1));
            current = slash == 0 ? "/" : current.substr(0, slash);
        }
    }
    const auto real = real_path_of(current);
    if (!real) return std::nullopt;

    Place place;
    place.device = st.st_dev;
    place.inode = st.st_ino;
    const platform::MountRecord* mount = mount_of(*real, st.st_dev);
    place.folds_case = mount && folder_folds_case(*real, mount->fs_type);
    fs::path below;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) below /= *it;
    below = below.lexically_normal();
    for (const auto& part : below) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        place.missing += "/" + folded(name, place.folds_case);
    }
    if (mount) {
        place.mount_point = mount->mount_point;
        place.volume = volume_of(*mount);
        const std::string inside = mount->mount_point == "/" ? *real : real->substr(mount->mount_point.size());
        place.path = (mount->root == "/" ? std::string() : mount->root) + inside;
    } else {
        place.volume = device_text("dev", st.st_dev);
        place.path = *real;
    }
    place.path = folded(place.path, place.folds_case) + place.missing;
    if (place.path.empty()) place.path = "/";
    return place;
}

std::optional<Place> PlaceFinder::folder(const std::string& path) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // Only a folder that exists is kept: what lies above one that does not may change.
    if (!exists) return look_up(path);
    if (auto it = folders_.find(path); it != folders_.end() && it->second.device == st.st_dev &&
                                         it->second.inode == st.st_ino)
        return it->second.place;
    auto place = look_up(path);
    if (place) folders_[path] = Entry{*place, st.st_dev, st.st_ino};
    return place;
}

std::optional<Place> PlaceFinder::file(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    auto place = folder(parent);
    if (!place) return std::nullopt;
    const std::string name = folded(slash == std::string::npos ? path : path.substr(slash + 1), place->folds_case);
    place->missing += "/" + name;
    place->path += (place->path == "/" ? "" : "/") + name;
    return place;
}

bool is_source_itself(const std::string& source, const std::string& destination, PlaceFinder& places) {
    struct stat s {};
    struct stat d {};
    if (::stat(source.c_str(), &s) != 0 || ::stat(destination.c_str(), &d) != 0) return false;
    if (s.st_dev == d.st_dev && s.st_ino == d.st_ino) return true;
    const auto a = places.file(source);
    const auto b = places.file(destination);
    return a && b && same_place(*a, *b);
}

std::string source_itself_message(const std::string& source, const std::string& destination) {
    return "Destinația " + destination + " este chiar fișierul sursă " + source +
           ", nu o copie a lui: nu s-a copiat nimic. Alege un folder destinație care nu este folderul sursă.";
}

}  // namespace tarnel::fileio
