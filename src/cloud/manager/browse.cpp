/*
 * Lists a remote folder or totals its contents for one cloud connection. Both operations first
 * load the connection from the database, then ask served_by_drive which source applies: real Drive
 * calls or the demonstration provider. Failures at any of these steps are handed back to the
 * caller unchanged. Totals are built entry by entry through one helper, so both sources are
 * counted by the same rules.
 */
#include "cloud/manager/browse.hpp"

#include "cloud/manager/cloud_manager.hpp"
#include "cloud/manager/instances.hpp"
#include "db/database.hpp"
#include "drive/demo_provider.hpp"
#include "drive/directory.hpp"
#include "drive/folder_walk.hpp"
#include "drive/tokens.hpp"

namespace tarnel::cloud {

namespace {

constexpr const char* kDriveProvider = "gdrive";

// A folder raises only the folder count; its own size is ignored. A 100-byte file, a 50-byte file
// and one folder give 150 bytes, 2 files and 1 folder.
void count_entry(CloudFolderSize& totals, bool is_folder, std::uint64_t size) {
    if (is_folder) {
        ++totals.folder_count;
    } else {
        ++totals.file_count;
        totals.total_bytes += size;
    }
}

}  // namespace

// The sample tree is only for connections that never signed in: an account whose sign-in is
// gone gets the error that says so, not sample files under its own name.
bool is_drive_provider(const db::CloudInstance& instance) { return instance.provider_type == kDriveProvider; }

// Other providers are answered before any access check is made. An error is not a "no": callers
// must test the result before reading the bool, or a failed check would pass for the demonstration
// case.
Result<bool> served_by_drive(const CloudManager& manager, const db::CloudInstance& instance) {
    if (!is_drive_provider(instance)) return false;
    return drive::has_drive_access(*manager.drive, instance.id);
}

// Returns the object, unlike the two-parameter to_json hook the JSON library looks for, so it has
// to be called explicitly.
Json to_json(const CloudFolderSize& size) {
    Json json = Json::object();
    json["totalBytes"] = size.total_bytes;
    json["fileCount"] = size.file_count;
    json["folderCount"] = size.folder_count;
    return json;
}

Result<std::vector<drive::CloudEntry>> list_cloud_directory(CloudManager& manager, const std::string& instance_id,
                                                     const std::string& remote_path,
                                                     const std::optional<std::string>& root_mode,
                                                     const std::optional<std::string>& folder_id) {
    auto instance = find_cloud_instance(*manager.database, instance_id);
    if (!instance) return fail(instance.error());
    auto by_drive = served_by_drive(manager, *instance);
    if (!by_drive) return fail(by_drive.error());
    // The demonstration listing works from the path alone; root_mode and folder_id matter only for
    // the Drive call below.
    if (!*by_drive) return drive::list_mock_directory(*instance, remote_path);
    return drive::list_directory(*manager.drive, instance_id, remote_path, root_mode, folder_id);
}

// Unlike the listing, this needs a folder id for Drive: the caller's, or one remembered for the
// path.
Result<CloudFolderSize> get_cloud_folder_size(CloudManager& manager, const std::string& instance_id,
                                              const std::string& remote_path,
                                              const std::optional<std::string>& folder_id) {
    auto instance = find_cloud_instance(*manager.database, instance_id);
    if (!instance) return fail(instance.error());
    CloudFolderSize totals;

    auto by_drive = served_by_drive(manager, *instance);
    if (!by_drive) return fail(by_drive.error());
    if (!*by_drive) {
        // The demonstration provider is counted one level deep, as it lists.
        auto entries = drive::list_mock_directory(*instance, remote_path);
        if (!entries) return fail(entries.error());
        for (const auto& entry : *entries) count_entry(totals, entry.is_dir, entry.size);
        return totals;
    }

    std::string id;
    // A given id wins, and the path is then not consulted at all on the Drive branch.
    if (folder_id) {
        id = *folder_id;
    } else {
        // The lookup uses the normalised path, while the message repeats the path as the caller
        // wrote it. A miss is an error that asks the user to reload the list and try again.
        auto cached = drive::lookup_cached_folder_id(*manager.drive, instance_id,
                                                      drive::normalize_remote_path(remote_path));
        if (!cached)
            return fail_runtime("Folderul '" + remote_path +
                                "' nu a fost găsit. Reîncarcă lista și încearcă din nou.");
        id = std::move(*cached);
    }
    auto files = drive::collect_drive_folder_files(manager.drive, instance_id, id, "");
    if (!files) return fail(files.error());
    // Totals are returned only after the whole collection succeeded, so a failure never yields a
    // partial size.
    for (const auto& file : *files) count_entry(totals, file.is_folder, file.size);
    return totals;
}

}  // namespace tarnel::cloud
