#pragma once
// Whole result sets of Drive's files and drives queries, page after page.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drive/drive_client.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

struct DriveFileItem {
    std::string id;
    std::string name;
    std::optional<std::string> mime_type;
    std::optional<std::string> size;   // decimal text, as Drive sends it
    std::optional<std::string> modified_time;
    std::optional<std::string> md5_checksum;
    std::optional<std::string> thumbnail_link;

    [[nodiscard]] bool is_folder() const { return mime_type == DRIVE_FOLDER_MIME; }
};

struct DriveItem {
    std::string id;
    std::string name;
};

// Every item of every page, in Drive's order; no order given sends no "orderBy". A page token
// that comes back a second time ends the listing with an error rather than fetching for ever.
// `stop` (optional) ends the listing within about a second, also while a request waits.
[[nodiscard]] Result<std::vector<DriveFileItem>> list_drive_files(const DriveClient& client,
                                                                  const std::string& instance_id,
                                                                  const std::string& q, const std::string& fields,
                                                                  const std::optional<std::string>& order_by,
                                                                  const std::function<bool()>& stop = {});
[[nodiscard]] Result<std::vector<DriveItem>> list_shared_drives(const DriveClient& client,
                                                                const std::string& instance_id);

// Stable, by the fully lower-cased name compared byte by byte.
void sort_drive_folders(std::vector<DriveItem>& folders);

// A zero-byte clip that is not a folder (size missing or unreadable included): Drive lists such
// leftovers of failed uploads, and they are never shown, totalled or downloaded.
[[nodiscard]] bool is_phantom_clip(const DriveFileItem& item, std::uint64_t size);

// One reply body read as a record; the description says why it is not one.
[[nodiscard]] std::expected<DriveFileItem, std::string> parse_drive_file_item(const Json& value);

// An unsigned decimal with an optional "+", no overflow; anything else is 0.
[[nodiscard]] std::uint64_t parse_drive_size(const std::optional<std::string>& size);

}  // namespace tarnel::drive
