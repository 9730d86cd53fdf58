#pragma once
// One Drive folder as the cloud explorer shows it, in one of the three trees ("my-drive",
// "shared-with-me", "shared-drives"). Drive has no paths: every listed entry's id is remembered
// under its path, so the next level down can be listed through its parent's listing.
#include <optional>
#include <string>
#include <vector>

#include "drive/cloud_entry.hpp"
#include "drive/drive_client.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

inline constexpr const char* kDefaultRootMode = "my-drive";

// Every page of the folder, in Drive's order (folders first, then by name). With `folder_id`
// the folder is the one of that id and the path only names it and its entries: two folders of
// one name side by side share a path, and the cache keeps only one of their ids.
[[nodiscard]] Result<std::vector<CloudEntry>> list_directory(const DriveClient& client, const std::string& instance_id,
                                                             const std::string& remote_path,
                                                             const std::optional<std::string>& root_mode,
                                                             const std::optional<std::string>& folder_id = std::nullopt);

}  // namespace tarnel::drive
