/*
 * Expands a selection into one target per file, settles where each lands, writes the batch and its
 * jobs, and hands them to a task on the app's runtime. Drive items and demonstration items have
 * separate planners, which append to one shared vector of targets. The relative paths in that
 * vector are then reworked twice around hidden folders, with the general choice of free names in
 * between, and checked against the chosen folder. Only after that are rows written, so a refusal
 * up to that point leaves the database untouched. A failed job insert later marks the rows already
 * written as failed.
 */
#include "cloud/manager/download_plan.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <sys/stat.h>

#include "cloud/manager/browse.hpp"
#include "db/timestamp.hpp"
#include "drive/demo_provider.hpp"
#include "drive/download.hpp"
#include "drive/folder_walk.hpp"
#include "fileio/attempt_files.hpp"
#include "transfer/batch_plan.hpp"
#include "transfer/manager.hpp"
#include "util/file_name.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace tarnel::cloud {

namespace {

// The shortcut type begins with this prefix too, so a test for the prefix alone also matches
// shortcuts.
constexpr std::string_view kGoogleNativePrefix = "application/vnd.google-apps.";
constexpr std::string_view kShortcutMime = "application/vnd.google-apps.shortcut";

bool is_google_native(const std::optional<std::string>& mime_type) {
    return mime_type && mime_type->starts_with(kGoogleNativePrefix);
}

// An empty result means an ordinary file; otherwise the text goes into the target's google_native,
// which also keeps its size out of the batch's byte total. The shortcut is tested before the
// general text is returned, because both types share the prefix.
std::optional<std::string> native_text(const std::optional<std::string>& mime_type) {
    if (!is_google_native(mime_type)) return std::nullopt;
    if (*mime_type == kShortcutMime) return std::string(kShortcutText);
    return std::string(kGoogleNativeText);
}

// Trimmed, backslashes as slashes, one leading slash; trailing slashes stay.
std::string item_remote_path(const std::string& path) {
    // Text that is not valid UTF-8 skips the trimming and keeps its bytes. For valid text, "
    // Work\a.mov " becomes "Work\a.mov", then "Work/a.mov", then "/Work/a.mov".
    std::string remote = util::is_valid_utf8(path) ? util::trim_white_space(path) : path;
    std::replace(remote.begin(), remote.end(), '\\', '/');
    if (!remote.starts_with('/')) remote.insert(remote.begin(), '/');
    return remote;
}

std::string after_last_slash(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file becomes a target from the listing data the item already carries; a folder is walked by
// its Drive id, and each file found is appended. The id is therefore required in both cases, while
// the remote path only serves as the recorded source.
Result<> plan_drive_item(const CloudManager& manager, const db::CloudInstance& instance,
                         const CloudDownloadItem& item, const std::string& remote, const std::string& name,
                         std::vector<DownloadTarget>& targets) {
    if (!item.id)
        return fail_runtime("Elementul '" + item.path +
                            "' nu are identificator Drive. Reîncarcă lista și încearcă din nou.");
    if (!item.is_dir) {
        targets.push_back(DownloadTarget{remote, name, item.id, item.hash, native_text(item.mime_type), item.size});
        return {};
    }
    auto found = drive::collect_drive_folder_files(manager.drive, instance.id, *item.id, name);
    if (!found) return fail(found.error());
    // With the trailing slashes gone, adding "/" below gives exactly one separator; a remote path
    // of "/" becomes empty and yields "/a.mov".
    std::string base = remote;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (auto& entry : *found) {
        // Only files become targets, so an empty Drive folder adds nothing to the batch.
        if (entry.is_folder) continue;
        // The walk was given `name` as its top folder, so that name and a slash are cut off: with
        // name "Clips", "Clips/a/b.mov" loses 6 characters and leaves "a/b.mov". The min keeps
        // substr from throwing on a shorter path. This must happen before relative_path is moved
        // from below.
        const std::string below = entry.relative_path.substr(std::min(entry.relative_path.size(), name.size() + 1));
        targets.push_back(DownloadTarget{
            .remote_path = base + "/" + below,
            .relative_path = std::move(entry.relative_path),
            .drive_file_id = std::move(entry.id),
            .listing_hash = std::move(entry.md5_checksum),
            .google_native = native_text(entry.mime_type),
            .size = entry.size,
        });
    }
    return {};
}

// Depth first, last-listed folder first, as the demonstration provider has always walked.
// A local root may hold folder links that lead back up; each real folder is walked once.
Result<> plan_demo_item(const db::CloudInstance& instance, const CloudDownloadItem& item, const std::string& remote,
                        const std::string& name, std::vector<DownloadTarget>& targets) {
    if (!item.is_dir) {
        targets.push_back(DownloadTarget{.remote_path = remote, .relative_path = name});
        return {};
    }
    const auto root = drive::local_root_folder(instance.root_folder_id);
    std::set<std::pair<dev_t, ino_t>> walked;
    // Device and inode identify a real folder whichever path or link led to it. Without a local
    // root, or when stat fails, the answer is true, so the listing call itself decides what
    // happens with that folder.
    const auto first_visit = [&](const std::string& folder) {
        struct stat st {};
        if (!root || ::stat(drive::local_path_of(*root, folder).c_str(), &st) != 0) return true;
        return walked.emplace(st.st_dev, st.st_ino).second;
    };
    // Each pair holds the remote folder to list and the relative local path it maps to. An
    // explicit stack keeps deep trees off the call stack.
    std::vector<std::pair<std::string, std::string>> stack{{remote, name}};
    while (!stack.empty()) {
        // The pair is moved into a local before the pop, since pushing subfolders below may
        // reallocate the vector and a reference into it would dangle.
        auto [folder, relative] = std::move(stack.back());
        stack.pop_back();
        if (!first_visit(folder)) continue;
        auto listed = drive::list_mock_directory(instance, folder);
        if (!listed) return fail(listed.error());
        for (auto& entry : *listed) {
            // Only the local path gets the sanitised name; entry.path stays as listed, because it
            // is what finds the source again.
            std::string path = relative + "/" + util::sanitize_file_name(entry.name);
            if (entry.is_dir) stack.emplace_back(entry.path, std::move(path));
            else
                targets.push_back(
                    DownloadTarget{.remote_path = entry.path, .relative_path = std::move(path), .size = entry.size});
        }
    }
    return {};
}

// A hidden folder that is already there is the user's, or was put there for him: his settings,
// keys, the programs his session starts. A Drive folder of its name (".config" downloaded into
// the home folder) goes beside it under the next free " (N)" and never into it; hidden names
// inside the folders the batch makes stay as they are.
void step_around_hidden_folders(std::vector<DownloadTarget>& targets, const std::string& local_destination) {
    // lstat does not follow links, so a link counts as present even when what it points to is
    // gone.
    const auto there = [&](const std::string& relative) {
        struct stat st {};
        return ::lstat(join_destination_path(local_destination, relative).c_str(), &st) == 0;
    };
    // Every folder and full path the batch wants, so that a new number never picks a name another
    // target uses. "a/b/c.mov" adds "a", "a/b" and "a/b/c.mov".
    std::set<std::string> used;
    for (const auto& target : targets)
        for (auto slash = target.relative_path.find('/');; slash = target.relative_path.find('/', slash + 1)) {
            // On the last round slash is npos, so substr takes the whole path; the loop ends only
            // after that insert.
            used.insert(target.relative_path.substr(0, slash));
            if (slash == std::string::npos) break;
        }
    // Zero means not asked yet; the file system's limit is looked up only once a folder really
    // needs a number.
    long limit = 0;
    // Maps a folder's original path to the one chosen for it, so all files below it move together.
    // The keys are original paths, since the other targets still carry those when they are looked
    // up.
    std::map<std::string, std::string> placed;
    for (auto& target : targets) {
        const std::string& path = target.relative_path;
        std::string folder;
        std::size_t start = 0;
        for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
            const std::string name = path.substr(start, slash - start);
            const std::string original = path.substr(0, slash);
            start = slash + 1;
            if (auto known = placed.find(original); known != placed.end()) {
                folder = known->second;
                continue;
            }
            const std::string parent = folder.empty() ? std::string() : folder + "/";
            std::string chosen = parent + name;
            // The test uses the parent as already placed: below a parent that moved to a fresh
            // name nothing exists yet, so a hidden name there stays.
            if (name.starts_with('.') && there(chosen)) {
                if (limit == 0) limit = fileio::name_limit_of(local_destination);
                for (unsigned number = 2; there(chosen) || used.contains(chosen); ++number)
                    chosen = parent + drive::numbered_name(name, number, limit);
                used.insert(chosen);
            }
            folder = placed.emplace(original, std::move(chosen)).first->second;
        }
        // start is one past the last slash, so start - 1 keeps that slash. For ".config/app/x.ini"
        // with the first folder placed at ".config (2)", folder is ".config (2)/app", start is 12
        // and the kept tail is "/x.ini". A file without a folder is left alone.
        if (!folder.empty()) target.relative_path = folder + path.substr(start - 1);
    }
}

// Relative paths are made of sanitised names, so this holds by construction; it is checked all
// the same because a destination outside the chosen folder would overwrite a stranger's file.
bool lies_under(const std::string& destination, std::string base) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The comparison works on the text of both paths. For base "/data/in", "/data/in/a.mov" gives
    // "a.mov" and passes, "/data/in/../x" gives "../x" and is refused, and the base itself gives
    // ".", also refused.
    const std::filesystem::path relative = std::filesystem::path(destination).lexically_normal().lexically_relative(
        std::filesystem::path(base).lexically_normal());
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Fails as a whole: the first item that cannot be planned ends the loop, and the targets gathered
// so far are dropped with the vector.
Result<std::vector<DownloadTarget>> plan_targets(const CloudManager& manager, const db::CloudInstance& instance,
                                                 bool is_drive, const std::vector<CloudDownloadItem>& items) {
    std::vector<DownloadTarget> targets;
    for (const auto& item : items) {
        const std::string remote = item_remote_path(item.path);
        const std::string name = util::sanitize_file_name(after_last_slash(remote));
        auto planned = is_drive ? plan_drive_item(manager, instance, item, remote, name, targets)
                                : plan_demo_item(instance, item, remote, name, targets);
        if (!planned) return fail(planned.error());
    }
    return targets;
}

// Holds references only, so it must not outlive the enqueueing call whose batch id it refers to.
struct BatchWrite {
    app::App& app;
    CloudManager& manager;
    const std::string& batch_id;

    // A batch whose jobs cannot all be written must not show as running for ever.
    void give_up(const std::vector<std::pair<db::TransferJob, DownloadTarget>>& written, const AppError& error) const {
        // The list holds only jobs whose insert succeeded, since a job joins it after its row is
        // written.
        for (const auto& [job, target] : written)
            jobs::row_written(manager.database->fail_job(job.id, error.display()), jobs::RowKind::Job, job.id,
                                  "FAILED");
        jobs::row_written(manager.database->update_batch_status(batch_id, db::BatchStatus::Failed),
                              jobs::RowKind::Batch, batch_id, "FAILED");
        manager.transfers->registry->remove_batch(batch_id);
        (void)jobs::emit_id_event(app, jobs::kEventBatchChanged, batch_id);
    }
};

}  // namespace

// Stops before names are settled: the relative paths are those of the selection, with no regard to
// what is already on disk.
Result<std::vector<DownloadTarget>> plan_download_targets(const CloudManager& manager,
                                                          const db::CloudInstance& instance,
                                                          const std::vector<CloudDownloadItem>& items) {
    return plan_targets(manager, instance, is_drive_provider(instance), items);
}

Result<std::string> enqueue_cloud_download(app::App& app, CloudManager& manager, const CloudDownloadRequest& request,
                                           DownloadRunOptions options) {
    if (request.items.empty()) return fail_runtime("Niciun fișier specificat pentru descărcare");
    // A relative folder would land in the program's working folder.
    if (!request.local_destination.starts_with('/'))
        return fail_runtime("Destinația trebuie să fie o cale absolută: \"" + request.local_destination + "\"");
    // The copies' rules: a drive that is not plugged in is refused before anything is written.
    if (auto usable = transfer::check_local_folders(app.settings, {request.local_destination}); !usable)
        return fail(usable.error());
    auto found = manager.database->get_cloud_instance_by_id(request.instance_id);
    if (!found) return fail(found.error());
    if (!*found) return fail_runtime("Instanța cloud '" + request.instance_id + "' nu a fost găsită");
    // Shared and const, because the spawned run still needs the instance after this call has
    // returned.
    auto instance = std::make_shared<const db::CloudInstance>(std::move(**found));
    const bool is_drive = is_drive_provider(*instance);

    auto targets = plan_targets(manager, *instance, is_drive, request.items);
    if (!targets) return fail(targets.error());
    if (targets->empty()) return fail_runtime("Selecția nu conține fișiere de descărcat.");
    // Has to come before choose_destinations, which moves a folder aside only when a file or a
    // link to one blocks it, and so would put files into an existing hidden folder.
    step_around_hidden_folders(*targets, request.local_destination);
    choose_destinations(*targets, request.local_destination);
    // A folder moved aside for a file of the user's may have landed on a folder of his that
    // holds a hidden one.
    step_around_hidden_folders(*targets, request.local_destination);
    std::uint64_t total_bytes = 0;
    for (const auto& target : *targets) {
        // Google's own documents count as files but not as bytes: a 700-byte video and one such
        // document give 2 files and 700 bytes.
        if (!target.google_native) total_bytes += target.size;
        const std::string destination = join_destination_path(request.local_destination, target.relative_path);
        if (!lies_under(destination, request.local_destination))
            return fail_runtime("Destinația " + destination + " iese din folderul ales " + request.local_destination);
    }

    db::TransferBatch batch;
    batch.id = "batch-cloud-" + util::new_uuid_v4();
    batch.name = "Descărcare: " + instance->name;
    batch.source_volume = "Cloud (" + instance->provider_type + ")";
    batch.status = db::BatchStatus::InProgress;
    batch.total_files = targets->size();
    batch.total_bytes = total_bytes;
    batch.created_at = db::now_timestamp_text();
    // The batch row goes in ahead of its jobs, which carry its id. If this insert fails there is
    // nothing to undo, as the batch is not registered yet.
    if (auto inserted = manager.database->insert_batch(batch); !inserted) return fail(inserted.error());
    (void)jobs::emit_id_event(app, jobs::kEventBatchChanged, batch.id);
    auto cancel = std::make_shared<jobs::CancelFlag>();
    auto control = manager.transfers->registry->register_batch(batch.id, cancel);

    const BatchWrite writer{app, manager, batch.id};
    std::vector<std::pair<db::TransferJob, DownloadTarget>> jobs;
    jobs.reserve(targets->size());
    // Not const, because each target is moved into the job list at the end of its round;
    // everything the row needs from it is read before that.
    for (auto& target : *targets) {
        db::TransferJob job;
        job.id = "job-" + util::new_uuid_v4();
        job.batch_id = batch.id;
        // Taken from the settled path, so the row shows the name the file was given, including any
        // number.
        job.file_name = after_last_slash(target.relative_path);
        job.media_type = "video";
        job.source_path = instance->provider_type + ":" + target.remote_path;
        job.destination_type = "local";
        job.destination_path = join_destination_path(request.local_destination, target.relative_path);
        job.cloud_instance_id = instance->id;
        job.file_size = target.size;
        job.status = db::JobStatus::Queued;
        job.hash_algorithm = is_drive ? "MD5" : "XXH64";
        job.updated_at = batch.created_at;
        if (auto inserted = manager.database->insert_job(job); !inserted) {
            writer.give_up(jobs, inserted.error());
            return fail(inserted.error());
        }
        jobs.emplace_back(std::move(job), std::move(target));
    }

    // The run owns or shares nearly everything it uses, as this function's locals are gone while
    // it works. The app is passed as a plain pointer and must outlive the task. The batch id is
    // copied, since it is still returned below.
    DownloadBatchRun run{
        .app = &app,
        .jobs = std::move(jobs),
        .batch_id = batch.id,
        .db = manager.database,
        .drive = manager.drive,
        .demo = manager.demo,
        .instance = instance,
        .progress = std::make_shared<jobs::BatchProgress>(batch.id, total_bytes, targets->size(),
                                                              manager.transfers->clock),
        .cancel = cancel,
        .control = control,
        .transfers = manager.transfers,
        .is_drive = is_drive,
        .online_processors = options.online_processors,
        .job = std::move(options.job),
        .destination = std::make_shared<DownloadDestination>(request.local_destination),
        .sleeper = manager.transfers->sleeper,
        .clock = manager.transfers->clock,
    };
    // The lambda is mutable so that the run can be moved out of its capture instead of copied.
    app.runtime.spawn([run = std::move(run)]() mutable { run_download_batch(std::move(run)); });
    return batch.id;
}

}  // namespace tarnel::cloud
