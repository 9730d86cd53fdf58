#pragma once
// The mounted volumes that the user may offload from: the mounts under the volumes root that
// are not system volumes, each with its camera-card guess, removable volumes first.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mounts.hpp"
#include "platform/settings.hpp"
#include "volumes/volume_info.hpp"

namespace tarnel::volumes {

inline constexpr std::string_view kLogTarget = "tarnel_app_lib::volumes";

// A local, browsable mount as the platform reports it, before the program's own rules.
struct VolumeCandidate {
    std::string mount_point;   // raw bytes
    std::string name;          // the system's display name, may be empty
    bool removable = false;
    bool read_only = false;
};

// The file-system questions the rules ask, replaceable so the rules can be tested alone.
struct VolumeProbe {
    // Nothing when the path cannot be examined.
    std::function<std::optional<bool>(const std::string& path)> is_symlink;
    std::function<bool(const std::string& path)> exists;
    std::function<platform::Capacity(const std::string& mount_point)> capacity;
};
[[nodiscard]] VolumeProbe real_probe();

// TARNEL_VOLUMES_ROOT when set, else /Volumes where it exists, else /media/<user>.
[[nodiscard]] std::filesystem::path volumes_root(const platform::Settings& settings);

// True when `path` is `base` or lies below it, compared by whole components.
[[nodiscard]] bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& base);

[[nodiscard]] std::vector<VolumeCandidate> candidates_from_mounts(const std::vector<platform::MountRecord>& mounts);
[[nodiscard]] bool keep_volume(const VolumeCandidate& volume, const std::filesystem::path& root,
                               const VolumeProbe& probe);
[[nodiscard]] bool guess_sd_card(const VolumeCandidate& volume, const VolumeProbe& probe);
// Filter, card guess, name fallback, capacities and the order of the list.
[[nodiscard]] std::vector<VolumeInfo> select_volumes(const std::vector<VolumeCandidate>& candidates,
                                                     const std::filesystem::path& root, const VolumeProbe& probe);

// For a path below the volumes root: the root's child folder that the path lies in (the
// volume's mount point) when no mount holds the path there, so that writing to it would fill the
// disk underneath. Nothing for a path outside the root or on a mounted volume.
[[nodiscard]] std::optional<std::filesystem::path> unmounted_volume_of(const std::filesystem::path& path,
                                                                       const std::filesystem::path& root,
                                                                       const std::vector<platform::MountRecord>& mounts);

// `path` itself when it exists, else its nearest ancestor that does: where writing into `path`
// would make its first folder.
[[nodiscard]] std::filesystem::path nearest_existing(const std::filesystem::path& path);

// True for an empty folder that fstab names as a mount point while nothing is mounted on it: the
// place of a drive that is not plugged in, whose files would otherwise go to the disk beneath.
[[nodiscard]] bool is_unmounted_fstab_mount_point(const std::filesystem::path& folder,
                                                  const std::vector<platform::MountRecord>& mounts,
                                                  const std::vector<std::string>& fstab_mount_points);

// Never fails; walks no directory tree (it runs on the main thread).
[[nodiscard]] std::vector<VolumeInfo> list_volumes(const std::filesystem::path& root);

}  // namespace tarnel::volumes
