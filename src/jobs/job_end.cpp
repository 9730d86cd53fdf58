/*
 * Ends a job by writing its row first, then raising one batch counter and sending the change
 * event. A success whose row cannot be written goes on into the failure path, so it raises only
 * the failed counter.
 */
#include "jobs/job_end.hpp"

#include <utility>

#include "db/database.hpp"

namespace tarnel::jobs {

JobEnd::JobEnd(app::App& app, db::Database& db, BatchProgress& batch, std::string job_id, std::string_view unsaved)
    : app_(&app), db_(&db), batch_(&batch), job_id_(std::move(job_id)), unsaved_(unsaved) {}

void JobEnd::completed(std::uint64_t bytes, const std::string& source_hash, const std::string& destination_hash) {
    if (row_written(db_->complete_job(job_id_, bytes, source_hash, destination_hash), RowKind::Job, job_id_,
                    "COMPLETED"))
        return count(batch_->completed_files);
    failed(AppError::runtime(std::string(unsaved_)).display());
}

void JobEnd::failed(const std::string& text) {
    // The result is not used: a job whose failure cannot be stored is still counted and announced.
    row_written(db_->fail_job(job_id_, text), RowKind::Job, job_id_, "FAILED");
    count(batch_->failed_files);
}

void JobEnd::count(std::atomic<std::uint64_t>& counter) {
    // Set before the event goes out, and whatever the event's result.
    done_ = true;
    counter.fetch_add(1);
    (void)emit_id_event(*app_, kEventJobChanged, job_id_);
}

}  // namespace tarnel::jobs
