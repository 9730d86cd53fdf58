#pragma once
// The cloud commands' work: listing a folder, totalling one, choosing or creating the Drive
// folder of an upload, and fetching a thumbnail. A signed-in Google Drive instance is served
// by Drive, and one whose sign-in is gone answers that it must sign in again; listing and
// totals of every other instance (never signed in, or not Drive) come from the demonstration
// provider, while the folder picker, folder creation and thumbnails refuse it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "drive/cloud_entry.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace tarnel::cloud {

class CloudManager;

struct CloudFolderSize {
    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t folder_count = 0;   // below the folder; the folder itself is not counted
};

struct CloudFolder {
    std::string id;
    std::string name;
};

[[nodiscard]] Json to_json(const CloudFolderSize& size);
[[nodiscard]] Json to_json(const CloudFolder& folder);
[[nodiscard]] Json to_json(const std::vector<CloudFolder>& folders);

// Whether Drive serves the instance's listings and totals; any other is listed by the
// demonstration provider. An error when that cannot be told, for the caller to answer.
[[nodiscard]] Result<bool> served_by_drive(const CloudManager& manager, const db::CloudInstance& instance);
// Downloads go by the provider type alone: a Drive account's files come from Drive or not at
// all, never from the demonstration provider, whatever its sign-in says at the moment.
[[nodiscard]] bool is_drive_provider(const db::CloudInstance& instance);

[[nodiscard]] Result<std::vector<drive::CloudEntry>> list_cloud_directory(CloudManager& manager,
                                                                   const std::string& instance_id,
                                                                   const std::string& remote_path,
                                                                   const std::optional<std::string>& root_mode,
                                                                   const std::optional<std::string>& folder_id = std::nullopt);

// A given folder id is used as it is; otherwise the path's id comes from the listings' cache.
[[nodiscard]] Result<CloudFolderSize> get_cloud_folder_size(CloudManager& manager, const std::string& instance_id,
                                                            const std::string& remote_path,
                                                            const std::optional<std::string>& folder_id);

[[nodiscard]] Result<std::vector<CloudFolder>> list_cloud_folders(CloudManager& manager,
                                                                  const std::string& instance_id,
                                                                  const std::string& parent_id);
[[nodiscard]] Result<CloudFolder> create_cloud_folder(CloudManager& manager, const std::string& instance_id,
                                                      const std::string& parent_id, const std::string& name);

// "data:<media type>;base64,<image>"
[[nodiscard]] Result<std::string> get_cloud_thumbnail(CloudManager& manager, const std::string& instance_id,
                                                      const std::string& thumbnail_url);

}  // namespace tarnel::cloud
