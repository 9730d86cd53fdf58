/*
 * Lists one folder level of Google Drive and turns each answer item into a cloud entry with a path
 * built from names. The shared folder id cache carries state between calls: listing a folder
 * stores the ids of its children, and listing a child later looks its id up there unless the
 * caller passes one. A tree is therefore walked from the root downwards. The top of the shared
 * drives is the exception, as it comes from the list of drives and not from a file query.
 */
#include "drive/directory.hpp"

#include "drive/folder_walk.hpp"
#include "drive/listing.hpp"
#include "drive/request_policy.hpp"
#include "util/log.hpp"
#include "util/rfc3339.hpp"

namespace tarnel::drive {

namespace {

// Drive sends only the fields named here, so a field newly read from an item must be added.
// Without nextPageToken the further pages could not be requested.
constexpr const char* kDirectoryFields =
    "nextPageToken,files(id,name,mimeType,size,modifiedTime,md5Checksum,thumbnailLink)";

std::string child_path(const std::string& parent, const std::string& name) {
    return parent == "/" ? "/" + name : parent + "/" + name;
}

Result<std::vector<CloudEntry>> list_shared_drive_roots(const DriveClient& client, const std::string& instance_id,
                                                        const std::string& mode) {
    auto drives = list_shared_drives(client, instance_id);
    if (!drives) return fail(drives.error());
    std::vector<CloudEntry> entries;
    entries.reserve(drives->size());
    client.folder_ids.locked([&](auto& ids) {
        // Two drives of one name share a path, and the later id replaces the earlier in the cache;
        // each entry still carries its own. The id is copied to the cache before it is moved into
        // the entry.
        for (auto& drive : *drives) {
            const std::string path = "/" + drive.name;
            ids[FolderIdCache::key(instance_id, mode, path)] = drive.id;
            entries.push_back(CloudEntry{
                .path = path,
                .name = std::move(drive.name),
                .is_dir = true,
                .mime_type = std::string(DRIVE_FOLDER_MIME),
                .id = std::move(drive.id),
            });
        }
    });
    return entries;
}

}  // namespace

Result<std::vector<CloudEntry>> list_directory(const DriveClient& client, const std::string& instance_id,
                                               const std::string& remote_path,
                                               const std::optional<std::string>& root_mode,
                                               const std::optional<std::string>& given_folder_id) {
    const std::string path = normalize_remote_path(remote_path);
    const std::string mode = root_mode.value_or(kDefaultRootMode);
    if (path == "/" && mode == "shared-drives") return list_shared_drive_roots(client, instance_id, mode);

    // Drive's alias for the top folder of My Drive. At "/" it stays in place even when the caller
    // gave an id.
    std::string folder_id = "root";
    if (given_folder_id && path != "/") {
        folder_id = *given_folder_id;
    } else if (path != "/") {
        // The key includes instance and mode, so the same path in two trees or accounts keeps
        // separate ids.
        auto cached = client.folder_ids.find(FolderIdCache::key(instance_id, mode, path));
        if (!cached)
            return fail_runtime("Folderul '" + path + "' nu mai este în cache. Revino la rădăcină și reîncarcă.");
        folder_id = std::move(*cached);
    }
    // Only ids that Drive issued get here, but the cache is the one place a query takes an id
    // from; one that does not look like Drive's is not spliced into it.
    if (auto valid = validate_drive_id(folder_id); !valid) return fail(valid.error());
    // Items shared with the user have no common parent folder, so the top of that tree is asked
    // for by a flag and `folder_id` goes unused. Deeper levels query by parent id in every mode.
    const std::string q = path == "/" && mode == "shared-with-me" ? "sharedWithMe = true and trashed = false"
                                                                   : "'" + folder_id + "' in parents and trashed = false";
    auto items = list_drive_files(client, instance_id, q, kDirectoryFields, "folder,name");
    if (!items) return fail(items.error());

    std::vector<CloudEntry> entries;
    entries.reserve(items->size());
    for (auto& item : *items) {
        const std::uint64_t size = parse_drive_size(item.size);
        if (is_phantom_clip(item, size)) {
            log::warn(kLogTarget, "Filtrare fișier fantomă cu 0 bytes ignorat: {}", item.name);
            // Skipped before the cache insert, so its path gets no id either.
            continue;
        }
        // Name and id are copied, not moved, because the id is needed again for the cache. A
        // missing or unreadable time becomes 0.
        CloudEntry entry{
            .path = child_path(path, item.name),
            .name = item.name,
            .is_dir = item.is_folder(),
            .size = size,
            .modified_at_ms = item.modified_time ? util::parse_rfc3339_millis(*item.modified_time).value_or(0) : 0,
            .mime_type = std::move(item.mime_type),
            .hash = std::move(item.md5_checksum),
            .hash_type = std::string("MD5"),
            .thumbnail_url = std::move(item.thumbnail_link),
            .id = item.id,
        };
        // Must come before `entry` is moved away, since the key is built from its path.
        client.folder_ids.insert(FolderIdCache::key(instance_id, mode, entry.path), std::move(item.id));
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tarnel::drive
