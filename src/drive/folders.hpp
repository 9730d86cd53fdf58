#pragma once
// The Drive folders a copy batch can upload into: the sub-folders of a folder, the folders
// shared with the user, the shared drives, and a new folder made inside one of them.
#include <string>
#include <vector>

#include "drive/drive_client.hpp"
#include "drive/listing.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

// "shared-drives" (sorted by name), "shared-with-me", or a Drive folder id (checked first).
[[nodiscard]] Result<std::vector<DriveItem>> list_drive_folders(const DriveClient& client,
                                                                const std::string& instance_id,
                                                                const std::string& parent_id);

// `name` is used as given; the caller has checked it. Retried like every Drive request.
[[nodiscard]] Result<DriveItem> create_drive_folder(const DriveClient& client, const std::string& instance_id,
                                                    const std::string& parent_id, const std::string& name);

}  // namespace tarnel::drive
