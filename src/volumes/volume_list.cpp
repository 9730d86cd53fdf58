/*
 * Picks the mounted file systems to show as volumes, and tells which paths belong to a volume that
 * is not mounted. The list runs from the mount table through candidates_from_mounts to
 * select_volumes, which drops what keep_volume refuses, then adds capacity and the camera-card
 * guess. Paths are compared by whole components, not as text. The selection asks the file system
 * through the functions of a VolumeProbe, so its rules can run against other answers.
 */
#include "volumes/volume_list.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/path_text.hpp"
#include "util/text.hpp"

namespace tarnel::volumes {

namespace fs = std::filesystem;

Json to_json(const VolumeInfo& volume) {
    Json j;
    j["id"] = volume.id;
    j["name"] = volume.name;
    j["mountPoint"] = volume.mount_point;
    j["totalSpace"] = volume.total_space;
    j["availableSpace"] = volume.available_space;
    j["isRemovable"] = volume.is_removable;
    j["isReadOnly"] = volume.is_read_only;
    j["isSdCard"] = volume.is_sd_card;
    return j;
}

namespace {

// "/media/x/" and "/media/./x" both give "/", "media", "x": the empty last part that a closing
// slash leaves is dropped. Links are not followed, since the normalising works on the text alone.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal()) {
        const std::string text = part.string();
        if (!text.empty() && text != ".") parts.push_back(text);
    }
    return parts;
}

std::string last_component(const std::string& mount_point) {
    const auto parts = components(mount_point);
    // The root directory has no name of its own; select_volumes fills in a general one for an
    // empty result.
    if (parts.empty() || parts.back() == "/") return {};
    return parts.back();
}

std::string current_user_name() {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The call can succeed with `found` null when the user has no entry; then, as after an error,
    // the user number serves as the name.
    if (getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(::geteuid());
}

bool name_is_system_volume(const std::string& name) {
    // Made valid UTF-8 first, because to_lower_full lowers just A-Z in a text with invalid bytes.
    const std::string lower = util::to_lower_full(util::to_utf8_lossy(name));
    if (lower == "macintosh hd" || lower == "quorvel") return true;
    // A prefix takes longer names too: "VM-backup" is refused along with "VM".
    for (std::string_view prefix : {"preboot", "recovery", "vm", ".timemachine"})
        if (lower.starts_with(prefix)) return true;
    for (std::string_view part : {"timemachine", "installer"})
        if (lower.find(part) != std::string::npos) return true;
    return lower.ends_with(".dmg");
}

}  // namespace

VolumeProbe real_probe() {
    VolumeProbe probe;
    // None means that the path could not be examined, which keep_volume treats as not a link.
    // lstat looks at the link itself, while `exists` below follows it.
    probe.is_symlink = [](const std::string& path) -> std::optional<bool> {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        return S_ISLNK(st.st_mode);
    };
    probe.exists = [](const std::string& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0;
    };
    probe.capacity = platform::query_capacity;
    return probe;
}

fs::path volumes_root(const platform::Settings& settings) {
    fs::path root;
    std::error_code ec;
    // An empty setting counts as not set. After it comes "/Volumes" where that folder exists, then
    // the user's folder under "/media".
    if (settings.volumes_root && !settings.volumes_root->empty()) root = *settings.volumes_root;
    else if (fs::is_directory("/Volumes", ec)) root = "/Volumes";
    else root = fs::path("/media") / current_user_name();
    // Mount points come resolved from the kernel, so the root is compared in the same form.
    fs::path resolved = fs::weakly_canonical(root, ec);
    // A root that cannot be resolved is still used, cleaned up as text.
    return ec ? root.lexically_normal() : resolved;
}

// By components "/media/xy" is not under "/media/x", though its text begins the same. A path is
// under itself. The size test comes first, since std::equal would read past the end of a shorter
// path.
bool path_is_under(const fs::path& path, const fs::path& base) {
    const auto p = components(path);
    const auto b = components(base);
    return p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin());
}

std::vector<VolumeCandidate> candidates_from_mounts(const std::vector<platform::MountRecord>& mounts) {
    // A mount point listed twice (a mount stacked on another) is the last mount there.
    std::map<std::string, std::size_t> last;
    // Later entries overwrite earlier ones: for a mount point listed at 2 and 5, the index kept is
    // 5.
    for (std::size_t i = 0; i < mounts.size(); ++i) last[mounts[i].mount_point] = i;
    std::vector<VolumeCandidate> candidates;
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        const auto& mount = mounts[i];
        // Tested before the file system type, so a mount hidden under another is not offered even
        // when the upper one is refused.
        if (last[mount.mount_point] != i) continue;
        if (!platform::is_local_fs(mount.fs_type) || !platform::is_browsable_fs(mount.fs_type)) continue;
        VolumeCandidate candidate;
        candidate.mount_point = mount.mount_point;
        candidate.name = last_component(mount.mount_point);
        candidate.read_only = mount.read_only;
        candidate.removable = platform::is_removable_device(mount.major, mount.minor);
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// The refusals come first and hold for removable devices too. After them a removable device is
// kept at any depth under the root, read-only or not, while a fixed one has to be writable and sit
// directly in the root.
bool keep_volume(const VolumeCandidate& volume, const fs::path& root, const VolumeProbe& probe) {
    const fs::path mount_point = volume.mount_point;
    if (components(mount_point) == components("/")) return false;
    if (path_is_under(mount_point, "/System")) return false;
    if (!path_is_under(mount_point, root)) return false;
    if (probe.is_symlink(volume.mount_point).value_or(false)) return false;
    // The name counts before `removable`, so a removable drive called "Recovery" is left out.
    if (name_is_system_volume(volume.name)) return false;
    if (volume.removable) return true;
    if (volume.read_only) return false;
    // A fixed writable disk only when it sits directly in the root, one name below it.
    return components(mount_point).size() == components(root).size() + 1;
}

// A known folder settles it for a fixed disk as well; the name is weaker evidence and counts for
// removable devices alone.
bool guess_sd_card(const VolumeCandidate& volume, const VolumeProbe& probe) {
    // Two names stand in both cases because the lookup may be case-sensitive.
    static constexpr std::array<std::string_view, 8> kCardFolders = {
        "DCIM", "dcim", "PRIVATE", "private", "SONYCARD", "CANONMSC", "MISC", "PANA_EXT"};
    for (std::string_view folder : kCardFolders)
        if (probe.exists((fs::path(volume.mount_point) / folder).string())) return true;
    if (!volume.removable || volume.name.empty()) return false;
    const std::string lower = util::to_lower_full(util::to_utf8_lossy(volume.name));
    // These may stand anywhere in the name, while the two common default labels below must be the
    // whole name.
    for (std::string_view part : {"sd", "card", "eos", "lumix", "sony", "nikon", "sandisk", "lexar", "prograde"})
        if (lower.find(part) != std::string::npos) return true;
    return lower == "untitled" || lower == "no name";
}

std::vector<VolumeInfo> select_volumes(const std::vector<VolumeCandidate>& candidates, const fs::path& root,
                                       const VolumeProbe& probe) {
    std::vector<VolumeInfo> volumes;
    for (const auto& candidate : candidates) {
        if (!keep_volume(candidate, root, probe)) continue;
        VolumeInfo info;
        // The exact bytes, so that a card whose mount point is not UTF-8 can still be scanned.
        info.id = info.mount_point = util::path_to_text(candidate.mount_point);
        // The name is for display, so lost bytes do no harm here; the id must lead back to the
        // exact path and uses the reversible form.
        info.name = util::to_utf8_lossy(candidate.name);
        if (info.name.empty()) info.name = util::to_utf8_lossy(last_component(candidate.mount_point));
        if (info.name.empty()) info.name = "Unitate externă";
        // Asked with the raw mount point, as the system knows it, not with the escaped text.
        const platform::Capacity capacity = probe.capacity(candidate.mount_point);
        info.total_space = capacity.total;
        info.available_space = capacity.available;
        info.is_removable = candidate.removable;
        info.is_read_only = candidate.read_only;
        info.is_sd_card = guess_sd_card(candidate, probe);
        volumes.push_back(std::move(info));
    }
    // Removable volumes come first, then names in byte order; volumes equal in both keep the order
    // of the mount table.
    std::stable_sort(volumes.begin(), volumes.end(), [](const VolumeInfo& a, const VolumeInfo& b) {
        if (a.is_removable != b.is_removable) return a.is_removable;
        return a.name < b.name;
    });
    return volumes;
}

// None when the path lies outside the root or a mount below the root holds it; otherwise the
// folder where its volume would be.
std::optional<fs::path> unmounted_volume_of(const fs::path& path, const fs::path& root,
                                            const std::vector<platform::MountRecord>& mounts) {
    const auto parts = components(path);
    const auto root_parts = components(root);
    if (!path_is_under(path, root)) return std::nullopt;
    for (const auto& mount : mounts) {
        const auto mount_parts = components(mount.mount_point);
        // The mount must lie deeper than the root. One on "/" or on the root itself holds every
        // path here and says nothing about the volume.
        if (mount_parts.size() > root_parts.size() && path_is_under(mount.mount_point, root) &&
            path_is_under(path, mount.mount_point))
            return std::nullopt;
    }
    fs::path volume = root;
    // For the root "/media/x" and the path "/media/x/card/DCIM", the component at index 3 is
    // "card", which gives "/media/x/card". The root itself comes back as it is.
    if (parts.size() > root_parts.size()) volume /= parts[root_parts.size()];
    return volume;
}

// Climbs to the parent until something exists. A lookup that fails counts as missing, so the climb
// goes on; "/" ends it, and a relative path of which nothing exists ends empty.
fs::path nearest_existing(const fs::path& path) {
    fs::path at = path.lexically_normal();
    std::error_code ec;
    while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
    return at;
}

bool is_unmounted_fstab_mount_point(const fs::path& folder, const std::vector<platform::MountRecord>& mounts,
                                    const std::vector<std::string>& fstab_mount_points) {
    const auto parts = components(folder);
    // The fstab entry is resolved through links but `folder` is just normalised, so `folder` has
    // to come resolved to match.
    const auto same = [&](const fs::path& other) {
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(other, ec);
        return components(ec ? other : resolved) == parts;
    };
    if (std::none_of(fstab_mount_points.begin(), fstab_mount_points.end(), same)) return false;
    if (std::any_of(mounts.begin(), mounts.end(), [&](const auto& m) { return components(m.mount_point) == parts; }))
        return false;
    std::error_code ec;
    // A folder with something in it is in use as a plain folder and is not reported; neither is
    // one that cannot be read.
    return fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec;
}

// Reads the mount table anew at each call. The root should be in resolved form, as volumes_root
// gives it where it can, to match the mount points.
std::vector<VolumeInfo> list_volumes(const fs::path& root) {
    return select_volumes(candidates_from_mounts(platform::read_mount_table()), root, real_probe());
}

}  // namespace tarnel::volumes
