/*
 * Lists the folders below a Drive folder and creates new ones, answering each as a plain id and
 * name that to_json turns into JSON. Both operations first look the instance up in the database
 * and refuse any provider but "gdrive", so no Drive request is made for another kind of instance.
 * Errors from the lookup or from Drive are passed on unchanged.
 */
#include "cloud/manager/browse.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "cloud/manager/instances.hpp"
#include "drive/folders.hpp"
#include "drive/request_policy.hpp"
#include "util/text.hpp"

namespace tarnel::cloud {

Json to_json(const CloudFolder& folder) {
    Json json = Json::object();
    json["id"] = folder.id;
    json["name"] = folder.name;
    return json;
}

Json to_json(const std::vector<CloudFolder>& folders) {
    Json list = Json::array();
    for (const auto& folder : folders) list.push_back(to_json(folder));
    return list;
}

Result<std::vector<CloudFolder>> list_cloud_folders(CloudManager& manager, const std::string& instance_id,
                                                    const std::string& parent_id) {
    auto instance = find_cloud_instance(*manager.database, instance_id);
    if (!instance) return fail(instance.error());
    if (instance->provider_type != "gdrive")
        return fail_runtime("Selectarea folderului de destinație este disponibilă doar pentru Google Drive.");
    auto listed = drive::list_drive_folders(*manager.drive, instance_id, parent_id);
    if (!listed) return fail(listed.error());
    std::vector<CloudFolder> folders;
    folders.reserve(listed->size());
    // The strings are moved out of the listing, which is not read again afterwards.
    for (auto& item : *listed) folders.push_back(CloudFolder{std::move(item.id), std::move(item.name)});
    return folders;
}

Result<CloudFolder> create_cloud_folder(CloudManager& manager, const std::string& instance_id,
                                        const std::string& parent_id, const std::string& name) {
    auto instance = find_cloud_instance(*manager.database, instance_id);
    if (!instance) return fail(instance.error());
    if (instance->provider_type != "gdrive")
        return fail_runtime("Crearea folderelor este disponibilă doar pentru Google Drive.");
    // A malformed parent id is refused here, before the name is looked at or a request is made.
    if (auto valid = drive::validate_drive_id(parent_id); !valid) return fail(valid.error());
    // Trimming comes before the empty test, so a name of blanks alone is refused too; " Rushes "
    // is created as "Rushes".
    const std::string trimmed = util::trim_white_space(name);
    if (trimmed.empty() || trimmed.find('/') != std::string::npos)
        return fail_runtime("Numele folderului este invalid (gol sau conține '/').");
    auto created = drive::create_drive_folder(*manager.drive, instance_id, parent_id, trimmed);
    if (!created) return fail(created.error());
    return CloudFolder{std::move(created->id), std::move(created->name)};
}

}  // namespace tarnel::cloud
