#pragma once
// The copy engine: runs one batch on its own thread, its uploads beside it (batch_uploads.hpp) and
// its local jobs one after another, each
// through copy attempts until one succeeds or the job has to fail. Between attempts it retries
// I/O errors with growing pauses, waits for an unplugged card or drive, starts over once after a
// corrupt copy, and honours a cancel; the batch ends COMPLETED, PARTIAL or FAILED.
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/app.hpp"
#include "db/database.hpp"
#include "jobs/control.hpp"
#include "platform/clock.hpp"
#include "transfer/copy_attempt.hpp"
#include "transfer/job_source.hpp"

namespace tarnel::drive { struct DriveClient; }

namespace tarnel::transfer {

struct BatchRun {
    app::App* app = nullptr;
    std::string batch_id;
    std::vector<db::TransferJob> jobs;
    std::shared_ptr<db::Database> db;
    // Only handed on to the batch's uploads.
    std::shared_ptr<drive::DriveClient> drive;
    std::shared_ptr<jobs::CancelFlag> cancel;
    std::shared_ptr<jobs::TransferControl> control;
    std::shared_ptr<jobs::BatchRegistry> registry;
    fileio::HashAlgorithm hash_algorithm = fileio::HashAlgorithm::Xxh64;
    std::shared_ptr<platform::Sleeper> sleeper = platform::real_sleeper();
    std::shared_ptr<platform::Clock> clock = platform::system_clock();
    CopyHooks hooks;
    // Job id -> why that job can never be copied to its destination (a name or size its file
    // system cannot hold): it fails at the batch's start, the others run.
    std::map<std::string, std::string> refusals;
    // Job id -> what its source was when the batch was planned.
    std::unordered_map<std::string, JobSource> sources;
    // The file-creation mask, read when the batch starts: every file of the batch is made with it.
    std::optional<mode_t> creation_mask = std::nullopt;
};

// The body of a batch's thread; returns after the batch has left the registry.
void run_transfer_batch(BatchRun run);

}  // namespace tarnel::transfer
