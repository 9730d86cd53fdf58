#pragma once
// The transfer commands that start and steer copy batches.
#include "app/command.hpp"
#include "transfer/manager.hpp"
#include "transfer/transfer_jobs.hpp"

namespace tarnel::commands {

// Validates the request, writes the batch and its jobs, registers the batch, announces it and
// starts its engine thread; the batch id.
[[nodiscard]] Result<std::string> start_transfer(app::App& app, transfer::TransferManager& manager,
                                                 const transfer::CreateTransferRequest& request);

// True when the batch is registered (running in this process), false otherwise.
bool cancel_transfer(transfer::TransferManager& manager, const std::string& batch_id);
bool pause_transfer(app::App& app, transfer::TransferManager& manager, const std::string& batch_id);
bool resume_transfer(app::App& app, transfer::TransferManager& manager, const std::string& batch_id);
bool set_transfer_job_paused(transfer::TransferManager& manager, const std::string& batch_id,
                             const std::string& job_id, bool paused);

app::CommandOutcome cmd_start_transfer(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_cancel_transfer(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_pause_transfer(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_resume_transfer(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_set_transfer_job_paused(app::App& app, const app::CommandContext& call);

}  // namespace tarnel::commands
