#pragma once
// The transfer commands that start and steer copy batches.
#include "lib/dispatcher.hpp"
#include "transfer/manager.hpp"
#include "transfer/transfer_jobs.hpp"

namespace tarnel::commands {

// Validates the request, writes the batch and its jobs, registers the batch, announces it and
// starts its engine thread; the batch id.
[[nodiscard]] Result<std::string> start_transfer(lib::App& app, transfer::TransferManager& manager,
                                                 const transfer::CreateTransferRequest& request);

// True when the batch is registered (running in this process), false otherwise.
bool cancel_transfer(transfer::TransferManager& manager, const std::string& batch_id);
bool pause_transfer(lib::App& app, transfer::TransferManager& manager, const std::string& batch_id);
bool resume_transfer(lib::App& app, transfer::TransferManager& manager, const std::string& batch_id);
bool set_transfer_job_paused(transfer::TransferManager& manager, const std::string& batch_id,
                             const std::string& job_id, bool paused);

lib::CommandOutcome cmd_start_transfer(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_cancel_transfer(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_pause_transfer(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_resume_transfer(lib::App& app, const lib::CommandContext& call);
lib::CommandOutcome cmd_set_transfer_job_paused(lib::App& app, const lib::CommandContext& call);

}  // namespace tarnel::commands
