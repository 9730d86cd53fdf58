#pragma once
// The demonstration provider: listings for cloud instances that are not usable Google Drive
// accounts. An instance whose root folder id is an absolute path of an existing local folder
// is served from that folder; every other one gets the built-in sample tree.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "drive/cloud_entry.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

// Carries no data; it stands for the provider in the cloud manager.
struct DemoProvider {};

// In local-folder mode a remote path with a ".." component, or one that leads out of the root
// through a symbolic link, is refused: a listing never leaves its root.
[[nodiscard]] Result<std::vector<CloudEntry>> list_mock_directory(const std::optional<std::string>& root_folder_id,
                                                                  std::string_view remote_path);

// Only the instance's root folder id matters here.
[[nodiscard]] inline Result<std::vector<CloudEntry>> list_mock_directory(const db::CloudInstance& instance,
                                                                         std::string_view remote_path) {
    return list_mock_directory(instance.root_folder_id, remote_path);
}

// Folders first, then by the fully lower-cased name compared byte by byte; stable.
void sort_cloud_entries(std::vector<CloudEntry>& entries);

[[nodiscard]] AppError map_local_listing_error(int errno_value);

// The local folder that stands for the cloud root: an absolute root folder id naming an existing
// folder (links followed). Nothing when the built-in sample tree serves the instance.
[[nodiscard]] std::optional<std::string> local_root_folder(const std::optional<std::string>& root_folder_id);
// Where a remote path lies below the local root: the path without its leading "/"s, joined on.
[[nodiscard]] std::string local_path_of(const std::string& root, std::string_view remote_path);
// Whether the built-in sample tree lists a file at exactly this remote path.
[[nodiscard]] bool is_demo_tree_file(std::string_view remote_path);

// Whether `target` resolved, symbolic links included, is `root` resolved or lies below it; false
// when either cannot be resolved.
[[nodiscard]] bool stays_inside(const std::string& root, const std::string& target);

}  // namespace tarnel::drive
