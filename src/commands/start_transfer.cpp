#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "app/args.hpp"
#include "commands/transfer.hpp"
#include "commands/transfer_request.hpp"
#include "db/timestamp.hpp"
#include "fileio/attempt_files.hpp"
#include "fileio/path_limits.hpp"
#include "fileio/same_file.hpp"
#include "jobs/progress.hpp"
#include "transfer/engine.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "volumes/volume_list.hpp"

namespace tarnel::commands {

namespace {

namespace fs = std::filesystem;

Result<> check_cloud_destinations(db::Database& database, const transfer::CreateTransferRequest& request) {
    for (const auto& cloud : request.cloud_destinations) {
        auto instance = database.get_cloud_instance_by_id(cloud.instance_id);
        if (!instance) return fail(instance.error());
        if (!*instance) return fail_runtime("Instanța cloud '" + cloud.instance_id + "' nu a fost găsită");
        const auto& found = **instance;
        if (found.provider_type != "gdrive")
            return fail_runtime("Upload-ul este disponibil doar pentru Google Drive ('" + found.name + "' este de tip " +
                                found.provider_type + ").");
        const bool blank = util::is_valid_utf8(cloud.folder_id) ? util::trim_white_space(cloud.folder_id).empty()
                                                                 : cloud.folder_id.empty();
        if (blank) return fail_runtime("Destinația cloud nu are un folder selectat");
    }
    return {};
}

std::string unplugged_text(const fs::path& volume, const std::string& folder) {
    return "Unitatea " + volume.filename().string() + " nu este conectată; destinația " + folder +
           " nu poate fi folosită.";
}

// A relative folder would land in the program's working folder, and a folder of a drive that is
// not plugged in would fill the system disk: both are refused before anything is written. So is
// a folder that would be made directly in "/" (a volume path of another system, /Volumes/...).
Result<> check_local_destinations(const platform::Settings& settings, const transfer::CreateTransferRequest& request) {
    if (request.destination_directories.empty()) return {};
    const auto root = volumes::volumes_root(settings);
    const auto mounts = platform::read_mount_table();
    const auto fstab = platform::read_fstab(settings.fstab_path);
    for (const auto& folder : request.destination_directories) {
        if (folder.empty() || folder.front() != '/')
            return fail_runtime("Destinația trebuie să fie o cale absolută: \"" + folder + "\"");
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(fs::path(folder), ec);
        if (ec) resolved = fs::path(folder).lexically_normal();
        if (auto volume = volumes::unmounted_volume_of(resolved, root, mounts))
            return fail_runtime(unplugged_text(*volume, folder));
        const fs::path existing = volumes::nearest_existing(resolved);
        if (existing == existing.root_path() && resolved.has_relative_path())
            return fail_runtime("Dosarul /" + std::next(resolved.begin())->string() +
                                " nu există și nu se creează dosare direct în /; destinația " + folder +
                                " nu poate fi folosită.");
        if (volumes::is_unmounted_fstab_mount_point(existing, mounts, fstab))
            return fail_runtime(unplugged_text(existing, folder));
    }
    return {};
}

std::string_view folder_of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// The folder of a source, however a destination spells it, would receive no copy: every file
// "copied" there is the source itself. Two spellings of one folder would make one copy where
// the user counts two. The same text given twice is the request's own repetition and stays
// allowed. Folders are compared, not files, each once.
Result<> check_destination_identity(const transfer::CreateTransferRequest& request) {
    if (request.destination_directories.empty()) return {};
    fileio::PlaceFinder places;
    std::vector<std::pair<const std::string*, fileio::Place>> destinations;
    for (const auto& folder : request.destination_directories) {
        bool repeated = false;
        for (const auto& [text, place] : destinations) repeated = repeated || *text == folder;
        if (repeated) continue;
        // A folder with nothing readable on its path is left to the copy, which says why.
        auto place = places.folder(folder);
        if (!place) continue;
        for (const auto& [text, other] : destinations)
            if (fileio::same_place(*place, other))
                return fail_runtime("Destinațiile " + *text + " și " + folder +
                                    " sunt același folder: s-ar face o singură copie, nu două. Alege alt folder "
                                    "destinație.");
        destinations.emplace_back(&folder, std::move(*place));
    }
    std::unordered_set<std::string_view> seen;
    for (const auto& source : request.source_paths) {
        const std::string_view folder = folder_of(source);
        if (!seen.insert(folder).second) continue;
        const auto place = places.folder(std::string(folder));
        if (!place) continue;
        for (const auto& [text, destination] : destinations)
            if (fileio::same_place(*place, destination))
                return fail_runtime("Destinația " + *text + " este chiar folderul fișierelor sursă (" +
                                    std::string(folder) +
                                    "): copiile ar fi chiar fișierele sursă și nu s-ar copia nimic. Alege alt "
                                    "folder destinație.");
    }
    return {};
}

// A path that the system cannot hold would never come to exist, however long the wait.
Result<> check_path_limits(const std::vector<db::TransferJob>& jobs) {
    std::map<std::string_view, long> limits;
    for (const auto& job : jobs) {
        if (job.destination_type == "cloud") continue;
        const std::string_view folder = folder_of(job.destination_path);
        auto [at, added] = limits.try_emplace(folder, 0);
        if (added) at->second = fileio::name_limit_of(fs::path(std::string(folder)));
        if (auto refused = fileio::over_path_limits(job.destination_path,
                                                    fileio::part_path_for(job.destination_path, at->second), at->second))
            return fail_runtime(*refused);
    }
    return {};
}

// A batch that cannot run must not stay IN_PROGRESS for ever; the writes are best effort.
void give_up_batch(app::App& app, transfer::TransferManager& manager, const std::string& batch_id,
                   const std::vector<db::TransferJob>& jobs, const std::string& message, bool registered) {
    for (const auto& job : jobs)
        jobs::row_written(manager.db->fail_job(job.id, message), jobs::RowKind::Job, job.id, "FAILED");
    jobs::row_written(manager.db->update_batch_status(batch_id, db::BatchStatus::Failed), jobs::RowKind::Batch,
                          batch_id, "FAILED");
    if (registered) {
        manager.registry->remove_batch(batch_id);
        (void)jobs::emit_id_event(app, jobs::kEventBatchChanged, batch_id);
    }
}

}  // namespace

Result<std::string> start_transfer(app::App& app, transfer::TransferManager& manager,
                                   const transfer::CreateTransferRequest& request) {
    if (request.source_paths.empty()) return fail_runtime("Niciun fișier specificat");
    if (request.destination_directories.empty() && request.cloud_destinations.empty())
        return fail_runtime("Nicio destinație specificată");
    if (auto checked = check_local_destinations(app.settings, request); !checked) return fail(checked.error());
    if (auto checked = check_cloud_destinations(*manager.db, request); !checked) return fail(checked.error());
    auto algorithm = fileio::parse_hash_algorithm(request.hash_algorithm);
    if (!algorithm) return fail(algorithm.error());

    const std::string batch_id = util::new_uuid_v4();
    auto cancel = std::make_shared<jobs::CancelFlag>();
    auto built = transfer::build_transfer_jobs(request, batch_id, *algorithm);
    if (!built) return fail(built.error());
    if (auto checked = check_path_limits(built->jobs); !checked) return fail(checked.error());
    if (auto checked = check_destination_identity(request); !checked) return fail(checked.error());

    db::TransferBatch batch;
    batch.id = batch_id;
    batch.name = request.name ? *request.name : transfer::default_batch_name();
    batch.source_volume = request.source_volume;
    batch.status = db::BatchStatus::InProgress;
    batch.total_files = built->jobs.size();
    batch.total_bytes = built->total_bytes;
    batch.created_at = db::now_timestamp_text();
    if (auto inserted = manager.db->insert_batch(batch); !inserted) return fail(inserted.error());
    if (auto inserted = manager.db->insert_jobs(built->jobs); !inserted) {
        give_up_batch(app, manager, batch_id, built->jobs, inserted.error().display(), false);
        return fail(inserted.error());
    }

    auto control = manager.registry->register_batch(batch_id, cancel);
    (void)jobs::emit_id_event(app, jobs::kEventBatchChanged, batch_id);

    transfer::BatchRun run;
    run.app = &app;
    run.batch_id = batch_id;
    run.jobs = std::move(built->jobs);
    run.db = manager.db;
    run.drive = manager.drive;
    run.cancel = cancel;
    run.control = control;
    run.registry = manager.registry;
    run.hash_algorithm = *algorithm;
    run.sleeper = manager.sleeper;
    run.clock = manager.clock;
    run.hooks = manager.hooks;
    // Shared with the thread rather than handed to it, so that the jobs are still here to be
    // failed when no thread can be made, without a copy of them all for that case.
    auto shared_run = std::make_shared<transfer::BatchRun>(std::move(run));
    try {
        std::thread([shared_run] { transfer::run_transfer_batch(std::move(*shared_run)); }).detach();
    } catch (const std::system_error& e) {
        const std::string message = "Nu s-a putut porni transferul: " + std::string(e.what());
        log::error("tarnel_app_lib::commands::transfer", "{}", message);
        give_up_batch(app, manager, batch_id, shared_run->jobs, AppError::runtime(message).display(), true);
        return fail_runtime(message);
    }
    return batch_id;
}

app::CommandOutcome cmd_start_transfer(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(request, read_transfer_request(call));
    TARNEL_ARG(manager, app::required_state(call, app.state.manager, "manager"));
    return app::answer(start_transfer(app, *manager, request));
}

}  // namespace tarnel::commands
