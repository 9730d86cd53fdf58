#include "transfer/batch_uploads.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <semaphore>
#include <set>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "drive/request_policy.hpp"
#include "jobs/job_end.hpp"
#include "util/log.hpp"
#include "volumes/volume_list.hpp"

namespace tarnel::transfer {

namespace {

constexpr std::string_view kTarget = "tarnel_app_lib::transfer::engine";
constexpr const char* kUnsaved = "Încărcarea a reușit, dar rezultatul nu a putut fi salvat în istoric.";

using jobs::JobEnd;

// The accounts of the batch whose storage Drive said is full: their later uploads fail with
// that at once instead of each sending its file to be refused the same way.
class FullAccounts {
public:
    void mark(const std::string& instance_id) {
        std::lock_guard lock(mutex_);
        full_.insert(instance_id);
    }
    [[nodiscard]] bool contains(const std::string& instance_id) const {
        std::lock_guard lock(mutex_);
        return full_.contains(instance_id);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> full_;
};

bool is_storage_full(const AppError& error) {
    const auto* runtime = std::get_if<RuntimeError>(&error.value());
    return runtime && runtime->text == drive::kStorageFull;
}

void upload_job(const BatchUploadsRun& run, FullAccounts& full, const db::TransferJob& job, JobEnd& end) {
    app::App& app = *run.app;
    if (run.cancel->is_raised()) return end.failed(jobs::kCancelledByUser);
    if (job.cloud_instance_id && full.contains(*job.cloud_instance_id))
        return end.failed(AppError::runtime(drive::kStorageFull).display());
    jobs::row_written(run.db->update_job_progress(job.id, 0, db::JobStatus::Copying), jobs::RowKind::Job, job.id, "COPYING");
    (void)jobs::emit_id_event(app, jobs::kEventJobChanged, job.id);
    // The first piece is read from the source before a byte goes up, which takes long on a slow
    // card: the window learns at once which file is being uploaded.
    jobs::emit_transfer_progress(*run.batch, app, job.id, job.file_name, jobs::kLabelUploading, true);

    auto progress = std::make_shared<jobs::JobProgress>(job.id, job.file_name, run.batch, run.db);
    const jobs::ProgressCallback report = jobs::cloud_progress_callback(app, progress);
    const jobs::JobProgressReporter reporter(app, progress, run.cancel, run.control, job.id, std::string(jobs::kLabelUploading));

    Result<drive::UploadResult> uploaded =
        !job.cloud_instance_id || !job.cloud_folder_id
            ? fail_runtime("Destinația cloud a jobului este incompletă (lipsește instanța sau folderul)")
        : !run.drive && !run.upload ? fail_runtime("Încărcarea în Google Drive nu este disponibilă")
        : run.upload ? run.upload(job, reporter, report)
                     : drive::upload_file_to_drive(app.runtime, *run.drive, *job.cloud_instance_id,
                                                           job.source_path, volumes::volumes_root(app.settings),
                                                           *job.cloud_folder_id, job.file_name, reporter, report);
    if (uploaded) return end.completed(uploaded->size, uploaded->local_md5, uploaded->drive_md5);
    if (job.cloud_instance_id && is_storage_full(uploaded.error())) full.mark(*job.cloud_instance_id);
    {
        // A failed upload has given its bytes back to the record; the row and the window must
        // not keep showing what Drive no longer holds.
        const jobs::LockedJobProgress locked(*progress);
        jobs::row_written(run.db->update_job_progress(job.id, locked->bytes, db::JobStatus::Copying),
                          jobs::RowKind::Job, job.id, "progres");
        jobs::emit_transfer_progress(*run.batch, app, job.id, job.file_name, jobs::kLabelUploading, true);
    }
    end.failed(run.cancel->is_raised() ? std::string(jobs::kCancelledByUser) : uploaded.error().display());
}

// A job that did not end by itself is failed with `why`, so the batch never counts it as done.
void fail_unsettled(JobEnd& end, const db::TransferJob& job, const std::string& why) {
    if (end.done()) return;
    log::error(kTarget, "Încărcarea {} nu s-a terminat normal: {}", job.file_name, why);
    end.failed(AppError::runtime(why).display());
}

void run_cloud_job(const BatchUploadsRun& run, FullAccounts& full, const db::TransferJob& job, JobEnd& end) {
    try {
        upload_job(run, full, job, end);
    } catch (const std::exception& e) {
        fail_unsettled(end, job, std::string("Încărcarea s-a oprit neașteptat: ") + e.what());
    } catch (...) {
        fail_unsettled(end, job, "Încărcarea s-a oprit neașteptat");
    }
}

}  // namespace

std::size_t upload_permit_count(long online_processors) {
    if (online_processors <= 0) return 2;
    return static_cast<std::size_t>(std::clamp(online_processors / 2, 2L, 6L));
}

void run_batch_uploads(BatchUploadsRun run) {
    const std::size_t permits = run.permits.value_or(upload_permit_count(::sysconf(_SC_NPROCESSORS_ONLN)));
    std::counting_semaphore<> free_permits(static_cast<std::ptrdiff_t>(std::max<std::size_t>(permits, 1)));
    std::vector<JobEnd> ends;
    ends.reserve(run.jobs.size());
    for (const auto& job : run.jobs) ends.emplace_back(*run.app, *run.db, *run.batch, job.id, kUnsaved);

    FullAccounts full;
    std::vector<std::thread> running;
    running.reserve(run.jobs.size());
    for (std::size_t i = 0; i < run.jobs.size(); ++i) {
        free_permits.acquire();
        try {
            running.emplace_back([&run, &full, &free_permits, &job = run.jobs[i], &end = ends[i]] {
                run_cloud_job(run, full, job, end);
                free_permits.release();
            });
        } catch (const std::system_error& e) {
            free_permits.release();
            fail_unsettled(ends[i], run.jobs[i], std::string("Nu s-a putut porni încărcarea: ") + e.what());
        }
    }
    for (auto& thread : running) thread.join();
    for (std::size_t i = 0; i < run.jobs.size(); ++i)
        fail_unsettled(ends[i], run.jobs[i], "Încărcarea s-a oprit neașteptat");
}

}  // namespace tarnel::transfer
