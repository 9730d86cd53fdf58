#pragma once
// The Drive uploads of a copy batch: each cloud job runs on a thread of its own beside the
// engine's local copies, at most clamp(processors / 2, 2, 6) of one batch at a time, in batch
// order. Every job ends with its row written and counted in the batch, also one whose upload
// could not start or stopped unexpectedly, so the batch's final status always counts it. Once
// Drive says an account's storage is full, that account's jobs not yet started fail with it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/app.hpp"
#include "db/database.hpp"
#include "drive/upload.hpp"
#include "jobs/control.hpp"
#include "jobs/progress.hpp"

namespace tarnel::transfer {

struct BatchUploadsRun {
    app::App* app = nullptr;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<jobs::BatchProgress> batch;
    std::shared_ptr<jobs::CancelFlag> cancel;
    std::shared_ptr<jobs::TransferControl> control;
    std::shared_ptr<drive::DriveClient> drive;
    std::vector<db::TransferJob> jobs;
    // Uploads at once; the machine's rule when not given.
    std::optional<std::size_t> permits;
    // The upload of one job; upload_file_to_drive unless a test puts a stand-in here.
    std::function<Result<drive::UploadResult>(const db::TransferJob& job, const jobs::JobProgressReporter& reporter,
                                                      const jobs::ProgressCallback& progress)>
        upload;
};

// 2 when the count is unknown (0 or less), else processors / 2 kept within 2 and 6.
[[nodiscard]] std::size_t upload_permit_count(long online_processors);

// Returns when every job has ended.
void run_batch_uploads(BatchUploadsRun run);

}  // namespace tarnel::transfer
