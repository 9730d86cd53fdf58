#include "drive/folders.hpp"

#include "drive/request_policy.hpp"
#include "util/json_record.hpp"

namespace tarnel::drive {

Result<std::vector<DriveItem>> list_drive_folders(const DriveClient& client, const std::string& instance_id,
                                                  const std::string& parent_id) {
    if (parent_id == "shared-drives") {
        auto drives = list_shared_drives(client, instance_id);
        if (!drives) return fail(drives.error());
        sort_drive_folders(*drives);
        return drives;
    }
    const std::string folders_only = "mimeType = '" + std::string(DRIVE_FOLDER_MIME) + "' and trashed = false";
    std::string q;
    if (parent_id == "shared-with-me") {
        q = "sharedWithMe = true and " + folders_only;
    } else {
        if (auto valid = validate_drive_id(parent_id); !valid) return fail(valid.error());
        q = "'" + parent_id + "' in parents and " + folders_only;
    }
    auto items = list_drive_files(client, instance_id, q, "nextPageToken,files(id,name)", "name");
    if (!items) return fail(items.error());
    std::vector<DriveItem> folders;
    folders.reserve(items->size());
    for (auto& item : *items) folders.push_back(DriveItem{std::move(item.id), std::move(item.name)});
    return folders;
}

Result<DriveItem> create_drive_folder(const DriveClient& client, const std::string& instance_id,
                                      const std::string& parent_id, const std::string& name) {
    Json body = Json::object();
    body["mimeType"] = DRIVE_FOLDER_MIME;
    body["name"] = name;
    body["parents"] = Json::array({parent_id});
    const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto reply = send_drive_request(client, instance_id, "Creare folder Google Drive", nullptr,
                                    [&](const std::string&) {
                                        return util::HttpRequest{
                                            .method = "POST",
                                            .url = client.endpoints.api_base + "/drive/v3/files",
                                            .query = {{"supportsAllDrives", "true"}, {"fields", "id,name"}},
                                            .headers = {{"Content-Type", "application/json"}},
                                            .body = text,
                                        };
                                    });
    if (!reply) return fail(reply.error());
    auto json = util::parse_strict_json(reply->body);
    if (!json) return fail_runtime("Eroare parsare folder creat: " + json.error());
    auto item = parse_drive_file_item(*json);
    if (!item) return fail_runtime("Eroare parsare folder creat: " + item.error());
    return DriveItem{std::move(item->id), std::move(item->name)};
}

}  // namespace tarnel::drive
