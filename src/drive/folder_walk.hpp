#pragma once
// Everything below a Drive folder, breadth first with up to eight listings at once, each entry
// with a relative path of safe local names; and the path-to-id lookup through the cache.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/drive_client.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

inline constexpr std::size_t kMaxListingsInFlight = 8;

struct RemoteFile {
    std::string id;
    std::string relative_path;
    std::optional<std::string> md5_checksum;
    std::optional<std::string> mime_type;
    std::uint64_t size = 0;
    bool is_folder = false;
};

// Listings finish in any order; a sub-folder's entry always comes before its own entries.
// On the first failing listing the walk ends with its error and drops everything else.
// A folder met again (one that contains itself, or is listed twice) is neither listed again nor
// answered again.
[[nodiscard]] Result<std::vector<RemoteFile>> collect_drive_folder_files(std::shared_ptr<const DriveClient> client,
                                                                         const std::string& instance_id,
                                                                         const std::string& folder_id,
                                                                         const std::string& base_path);

[[nodiscard]] std::string normalize_remote_path(std::string_view path);

// "root" for "/"; else the id listed at that path in "my-drive", "shared-with-me" or
// "shared-drives" (first found), for this instance only.
[[nodiscard]] std::optional<std::string> lookup_cached_folder_id(const DriveClient& client,
                                                                 const std::string& instance_id,
                                                                 const std::string& normalized_path);

}  // namespace tarnel::drive
