/*
 * Starts a transfer: it checks the request, plans the batch, records it and its jobs in the
 * database, registers it and hands it to a detached thread that runs it. The order matters,
 * because a refusal before the first insert can simply return, while a failure after it must also
 * mark the rows as failed. The caller gets the batch id as soon as the thread exists, not when the
 * files are copied.
 */
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "app/args.hpp"
#include "commands/transfer.hpp"
#include "commands/transfer_request.hpp"
#include "db/timestamp.hpp"
#include "jobs/progress.hpp"
#include "transfer/batch_plan.hpp"
#include "transfer/engine.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"
#include "volumes/volume_list.hpp"

namespace tarnel::commands {

namespace {

// Looks up each cloud destination before anything is planned or inserted, and the first one that
// does not fit refuses the whole request. No cloud destinations pass.
Result<> check_cloud_destinations(db::Database& database, const transfer::CreateTransferRequest& request) {
    for (const auto& cloud : request.cloud_destinations) {
        auto instance = database.get_cloud_instance_by_id(cloud.instance_id);
        if (!instance) return fail(instance.error());
        // Two layers: the outer result fails when the database cannot be read, the inner optional
        // is empty when no such instance exists.
        if (!*instance) return fail_runtime("Instanța cloud '" + cloud.instance_id + "' nu a fost găsită");
        const auto& found = **instance;
        if (found.provider_type != "gdrive")
            return fail_runtime("Upload-ul este disponibil doar pentru Google Drive ('" + found.name + "' este de tip " +
                                found.provider_type + ").");
        // Blanks are trimmed only from valid UTF-8, so an id of spaces counts as no folder; an id
        // that is not UTF-8 is refused only when empty.
        const bool blank = util::is_valid_utf8(cloud.folder_id) ? util::trim_white_space(cloud.folder_id).empty()
                                                                 : cloud.folder_id.empty();
        if (blank) return fail_runtime("Destinația cloud nu are un folder selectat");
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
    // A batch that was never registered has no registry entry to remove, and no change event was
    // sent for it, so both steps are skipped.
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
    if (auto checked = transfer::check_local_folders(app.settings, request.destination_directories); !checked)
        return fail(checked.error());
    if (auto checked = check_cloud_destinations(*manager.db, request); !checked) return fail(checked.error());
    auto algorithm = fileio::parse_hash_algorithm(request.hash_algorithm);
    if (!algorithm) return fail(algorithm.error());

    const std::string batch_id = util::new_uuid_v4();
    auto cancel = std::make_shared<jobs::CancelFlag>();
    auto plan = transfer::plan_transfer_batch(request, batch_id, *algorithm, volumes::volumes_root(app.settings));
    if (!plan) return fail(plan.error());
    // Points into `plan`, which must therefore stay alive; the jobs and sources are moved out of
    // it further down, so counts are taken from it before that.
    auto* built = &plan->built;

    db::TransferBatch batch;
    batch.id = batch_id;
    batch.name = request.name ? *request.name : transfer::default_batch_name();
    batch.source_volume = request.source_volume;
    batch.status = db::BatchStatus::InProgress;
    // Counts jobs, as planned from the sources and destinations, and must be read before
    // `built->jobs` is moved into the run.
    batch.total_files = built->jobs.size();
    batch.total_bytes = built->total_bytes;
    batch.created_at = db::now_timestamp_text();
    if (auto inserted = manager.db->insert_batch(batch); !inserted) return fail(inserted.error());
    // The batch row is already in by now, so a failure here cannot just return: the batch would
    // stay in progress with nothing running it.
    if (auto inserted = manager.db->insert_jobs(built->jobs); !inserted) {
        give_up_batch(app, manager, batch_id, built->jobs, inserted.error().display(), false);
        return fail(inserted.error());
    }

    // Registered before the thread starts, so the batch can be found from its first moment. The
    // registry and the run share the same cancel flag.
    auto control = manager.registry->register_batch(batch_id, cancel);
    (void)jobs::emit_id_event(app, jobs::kEventBatchChanged, batch_id);

    transfer::BatchRun run;
    // A plain pointer, used from a detached thread: the app has to outlive the run.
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
    run.refusals = std::move(plan->refusals);
    for (auto& source : built->sources) {
        // The key is copied out first, because moving `source` into the map takes its job_id
        // along.
        std::string id = source.job_id;
        run.sources.emplace(std::move(id), std::move(source));
    }
    // Shared with the thread rather than handed to it, so that the jobs are still here to be
    // failed when no thread can be made, without a copy of them all for that case.
    auto shared_run = std::make_shared<transfer::BatchRun>(std::move(run));
    try {
        // Once the thread exists, `*shared_run` belongs to it and may already be moved from, so
        // nothing here may read it after this line succeeds.
        std::thread([shared_run] { transfer::run_transfer_batch(std::move(*shared_run)); }).detach();
    } catch (const std::system_error& e) {
        // The constructor throws when no thread can be made; the lambda has not run then, so the
        // jobs are still whole and can be marked as failed.
        const std::string message = "Nu s-a putut porni transferul: " + std::string(e.what());
        log::error("tarnel_app_lib::commands::transfer", "{}", message);
        give_up_batch(app, manager, batch_id, shared_run->jobs, AppError::runtime(message).display(), true);
        return fail_runtime(message);
    }
    return batch_id;
}

// The request is read before the manager is required, so a malformed request is reported first.
app::CommandOutcome cmd_start_transfer(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(request, read_transfer_request(call));
    TARNEL_ARG(manager, app::required_state(call, app.state.manager, "manager"));
    return app::answer(start_transfer(app, *manager, request));
}

}  // namespace tarnel::commands
