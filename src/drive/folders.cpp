#include "drive/folders.hpp"

#include <algorithm>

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

namespace {

// A value in a Drive query: single quotes around it, a backslash before ' and \.
std::string query_text(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The ids of the folders of exactly this name directly in `parent_id`.
Result<std::vector<std::string>> same_named_folders(const DriveClient& client, const std::string& instance_id,
                                                    const std::string& parent_id, const std::string& name) {
    const std::string q = "'" + parent_id + "' in parents and name = " + query_text(name) + " and mimeType = '" +
                          std::string(DRIVE_FOLDER_MIME) + "' and trashed = false";
    auto items = list_drive_files(client, instance_id, q, "nextPageToken,files(id,name)", std::nullopt);
    if (!items) return fail(items.error());
    std::vector<std::string> ids;
    for (auto& item : *items)
        if (item.name == name) ids.push_back(std::move(item.id));
    return ids;
}

}  // namespace

Result<DriveItem> create_drive_folder(const DriveClient& client, const std::string& instance_id,
                                      const std::string& parent_id, const std::string& name) {
    // Drive may make the folder and still answer with a failure (a 5xx, a reply lost on the way).
    // Before each resend the parent is asked for a folder of this name that was not there
    // before the first attempt; one found is the folder made, and nothing is sent again.
    // Without that first look there is nothing to tell an old folder from a new one: the
    // creation then goes on unguarded, as any other request.
    auto before = same_named_folders(client, instance_id, parent_id, name);
    ResendCheck made_meanwhile;
    if (before) {
        made_meanwhile = [&]() -> std::optional<util::HttpResponse> {
            auto now = same_named_folders(client, instance_id, parent_id, name);
            if (!now) return std::nullopt;
            for (const auto& id : *now) {
                if (std::find(before->begin(), before->end(), id) != before->end()) continue;
                Json made = Json::object();
                made["id"] = id;
                made["name"] = name;
                return util::HttpResponse{.status = 200, .body = made.dump(-1, ' ', false, Json::error_handler_t::replace)};
            }
            return std::nullopt;
        };
    }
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
                                    },
                                    made_meanwhile);
    if (!reply) return fail(reply.error());
    auto json = util::parse_strict_json(reply->body);
    if (!json) return fail_runtime("Eroare parsare folder creat: " + json.error());
    auto item = parse_drive_file_item(*json);
    if (!item) return fail_runtime("Eroare parsare folder creat: " + item.error());
    return DriveItem{std::move(item->id), std::move(item->name)};
}

}  // namespace tarnel::drive
