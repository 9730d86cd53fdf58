/*
 * Walks everything below a Drive folder and finds cached folder ids by path. The walking thread
 * alone owns the queue, the set of walked ids and the result; it starts a detached thread for each
 * listing and takes the answers one at a time from a shared, locked inbox, queuing the sub-folders
 * they hold. Cache keys are compared as exact text, so a path has to go through
 * normalize_remote_path before it is looked up.
 */
#include "drive/folder_walk.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "drive/listing.hpp"
#include "drive/request_policy.hpp"
#include "util/file_name.hpp"
#include "util/text.hpp"

namespace tarnel::drive {

namespace {

constexpr const char* kWalkFields = "nextPageToken,files(id,name,mimeType,size,md5Checksum)";

struct PendingFolder {
    std::string id;
    std::string relative_path;
};

// The folder travels with its answer, because answers come in any order and the entries need its
// path as their prefix.
struct FinishedListing {
    PendingFolder folder;
    Result<std::vector<DriveFileItem>> items;
};

// Listing threads report here. The walk may return while some still run; they finish into
// this shared box and are dropped with it.
struct Inbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<FinishedListing> finished;
};

}  // namespace

Result<std::vector<RemoteFile>> collect_drive_folder_files(std::shared_ptr<const DriveClient> client,
                                                           const std::string& instance_id,
                                                           const std::string& folder_id,
                                                           const std::string& base_path) {
    if (auto valid = validate_drive_id(folder_id); !valid) return fail(valid.error());
    std::deque<PendingFolder> queue{{folder_id, base_path}};
    // A folder listed among its own descendants (a broken server or proxy) would be walked for
    // ever; each folder id is walked once.
    std::unordered_set<std::string> walked{folder_id};
    std::vector<RemoteFile> result;
    auto inbox = std::make_shared<Inbox>();
    // Listings started whose answer has not been taken yet. Only the walking thread touches this
    // count, so it needs no lock.
    std::size_t in_flight = 0;

    while (true) {
        while (in_flight < kMaxListingsInFlight && !queue.empty()) {
            PendingFolder folder = std::move(queue.front());
            queue.pop_front();
            ++in_flight;
            // The thread holds its own copies and its own shares of client and inbox, since the
            // walk can return before it ends.
            std::thread([client, instance_id, inbox, folder = std::move(folder)]() mutable {
                auto items = list_drive_files(*client, instance_id, "'" + folder.id + "' in parents and trashed = false",
                                              kWalkFields, std::nullopt);
                // Locked only once the listing is done, so the listings really run side by side.
                std::lock_guard lock(inbox->mutex);
                inbox->finished.push_back(FinishedListing{std::move(folder), std::move(items)});
                inbox->ready.notify_one();
            }).detach();
        }
        // The loop above starts a listing whenever the queue has a folder and nothing is in
        // flight, so zero here also means an empty queue: the walk is complete.
        if (in_flight == 0) return result;

        FinishedListing done;
        {
            std::unique_lock lock(inbox->mutex);
            // At least one answer is still due here. The condition also covers an answer that came
            // before the wait began, whose notification would otherwise be missed.
            inbox->ready.wait(lock, [&] { return !inbox->finished.empty(); });
            done = std::move(inbox->finished.front());
            inbox->finished.pop_front();
        }
        --in_flight;
        if (!done.items) return fail(done.items.error());

        for (auto& item : *done.items) {
            const std::uint64_t size = parse_drive_size(item.size);
            if (is_phantom_clip(item, size)) continue;
            const std::string part = util::sanitize_file_name(item.name);
            // With base path "a", the folder "b" becomes "a/b" and its file "c.txt" becomes
            // "a/b/c.txt"; with an empty base path they are "b" and "b/c.txt".
            std::string relative =
                done.folder.relative_path.empty() ? part : done.folder.relative_path + "/" + part;
            // Kept in a local because is_folder() reads mime_type, which the entry below moves
            // out. The queue takes copies of id and path for the same reason.
            const bool is_folder = item.is_folder();
            if (is_folder) {
                // The id goes into the next query; one Drive did not issue is refused.
                if (auto valid = validate_drive_id(item.id); !valid) return fail(valid.error());
                if (!walked.insert(item.id).second) continue;
                queue.push_back(PendingFolder{item.id, relative});
            }
            result.push_back(RemoteFile{
                .id = std::move(item.id),
                .relative_path = std::move(relative),
                .md5_checksum = std::move(item.md5_checksum),
                .mime_type = std::move(item.mime_type),
                .size = size,
                .is_folder = is_folder,
            });
        }
    }
}

// Gives the form used in cache keys: one leading slash is ensured, no trailing ones, and
// backslashes turned round. "docs\2024\" becomes "docs/2024/", then "/docs/2024/", then
// "/docs/2024". Double slashes inside the path stay, and text that is not valid UTF-8 is not
// trimmed.
std::string normalize_remote_path(std::string_view path) {
    std::string text = util::is_valid_utf8(path) ? util::trim_white_space(path) : std::string(path);
    if (text.empty()) return "/";
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text == "/") return "/";
    if (!text.starts_with('/')) text.insert(text.begin(), '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    // Text of slashes alone, such as "//", has been stripped to nothing by now and means the root.
    return text.empty() ? "/" : text;
}

std::optional<std::string> lookup_cached_folder_id(const DriveClient& client, const std::string& instance_id,
                                                   const std::string& normalized_path) {
    // Drive accepts "root" as an alias for the top of My Drive, so this answer needs no earlier
    // listing.
    if (normalized_path == "/") return std::string("root");
    for (const char* mode : {"my-drive", "shared-with-me", "shared-drives"})
        if (auto id = client.folder_ids.find(FolderIdCache::key(instance_id, mode, normalized_path))) return id;
    return std::nullopt;
}

}  // namespace tarnel::drive
