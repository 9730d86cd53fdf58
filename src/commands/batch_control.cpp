/*
 * Controls transfer batches that are already in the manager's registry. Each command reads its
 * arguments, takes the manager from the app state and answers with a boolean that tells whether
 * the batch was found. Cancelling raises the entry's cancel flag, while pausing goes through its
 * control object, either for the whole batch or for one job. Pausing or resuming a whole batch
 * also updates the stored status and announces the change.
 */
#include "app/args.hpp"
#include "commands/transfer.hpp"
#include "jobs/progress.hpp"

namespace tarnel::commands {

namespace {

// Returns false, with nothing written or announced, when the registry has no such batch. The
// results of the status write and the event are discarded, so true means that the control was
// switched, not that the database holds the new status.
bool set_paused(app::App& app, transfer::TransferManager& manager, const std::string& batch_id, bool paused) {
    auto entry = manager.registry->lookup_batch(batch_id);
    if (!entry) return false;
    entry->control->set_pause_all(paused);
    const auto status = paused ? db::BatchStatus::Paused : db::BatchStatus::InProgress;
    (void)manager.db->update_running_batch_status(batch_id, status);
    (void)jobs::emit_id_event(app, jobs::kEventBatchChanged, batch_id);
    return true;
}

}  // namespace

bool cancel_transfer(transfer::TransferManager& manager, const std::string& batch_id) {
    auto entry = manager.registry->lookup_batch(batch_id);
    if (!entry) return false;
    // Raising the flag is all that happens here; this call neither waits for the batch to stop nor
    // changes its stored status.
    entry->cancel->raise();
    return true;
}

bool pause_transfer(app::App& app, transfer::TransferManager& manager, const std::string& batch_id) {
    return set_paused(app, manager, batch_id, true);
}

bool resume_transfer(app::App& app, transfer::TransferManager& manager, const std::string& batch_id) {
    return set_paused(app, manager, batch_id, false);
}

bool set_transfer_job_paused(transfer::TransferManager& manager, const std::string& batch_id,
                             const std::string& job_id, bool paused) {
    auto entry = manager.registry->lookup_batch(batch_id);
    if (!entry) return false;
    // The job id is not checked here, and true confirms the batch alone. No batch status is
    // written, since the batch as a whole keeps its state.
    entry->control->set_job_paused(job_id, paused);
    return true;
}

app::CommandOutcome cmd_cancel_transfer(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(id, app::required_arg<std::string>(call, "id"));
    TARNEL_ARG(manager, app::required_state(call, app.state.manager, "manager"));
    return Json(cancel_transfer(*manager, id));
}

app::CommandOutcome cmd_pause_transfer(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(id, app::required_arg<std::string>(call, "id"));
    TARNEL_ARG(manager, app::required_state(call, app.state.manager, "manager"));
    return Json(pause_transfer(app, *manager, id));
}

app::CommandOutcome cmd_resume_transfer(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(id, app::required_arg<std::string>(call, "id"));
    TARNEL_ARG(manager, app::required_state(call, app.state.manager, "manager"));
    return Json(resume_transfer(app, *manager, id));
}

app::CommandOutcome cmd_set_transfer_job_paused(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(batch_id, app::required_arg<std::string>(call, "batchId"));
    TARNEL_ARG(job_id, app::required_arg<std::string>(call, "jobId"));
    TARNEL_ARG(paused, app::required_arg<bool>(call, "paused"));
    TARNEL_ARG(manager, app::required_state(call, app.state.manager, "manager"));
    return Json(set_transfer_job_paused(*manager, batch_id, job_id, paused));
}

}  // namespace tarnel::commands
