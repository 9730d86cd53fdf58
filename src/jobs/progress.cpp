/*
 * Carries transferred bytes from the jobs to the database rows and to the shell's events. Each
 * delta goes into the batch's atomic total and the job's own count; from there rows and progress
 * events are written at limited rates, each with its own timer. Stage changes skip the limit on
 * events. The job's state is changed through a LockedJobProgress, while the batch's speed has a
 * mutex of its own, because the jobs of a batch share it.
 */
#include "jobs/progress.hpp"

#include <algorithm>
#include <cmath>

#include "db/database.hpp"
#include "util/log.hpp"

namespace tarnel::jobs {

using std::chrono::steady_clock;

// The last event is set one interval back so that the first progress call passes the rate limit at
// once. `clock` is read here as a member, so it must be declared before `last_emit`.
BatchProgress::BatchProgress(std::string id, std::uint64_t bytes, std::uint64_t files,
                             std::shared_ptr<platform::Clock> time)
    : batch_id(std::move(id)), total_bytes(bytes), total_files(files), clock(std::move(time)),
      last_emit(clock->now() - kProgressEventInterval) {}

// A batch in which nothing failed is Completed, even with no finished file. With 3 completed and 1
// failed it is Partial.
db::BatchStatus BatchProgress::final_status() const {
    if (failed_files.load() == 0) return db::BatchStatus::Completed;
    if (completed_files.load() == 0) return db::BatchStatus::Failed;
    return db::BatchStatus::Partial;
}

// The row timer starts at creation, so the first periodic row write comes one interval later. It
// reads `batch`, which must be declared before it.
JobProgress::JobProgress(std::string id, std::string name, std::shared_ptr<BatchProgress> batch_progress,
                         std::shared_ptr<db::Database> database)
    : job_id(std::move(id)), file_name(std::move(name)), batch(std::move(batch_progress)), db(std::move(database)),
      last_db_write(batch->clock->now()) {}

JobProgressReporter::JobProgressReporter(app::App& app, std::shared_ptr<JobProgress> progress,
                                         std::shared_ptr<CancelFlag> cancel_flag,
                                         std::shared_ptr<TransferControl> transfer_control, std::string id,
                                         std::string label)
    : job_id(std::move(id)), cancel(std::move(cancel_flag)), control(std::move(transfer_control)),
      state(job_state_callback(app, std::move(progress), std::move(label))) {}

Json to_json(const TransferProgress& p) {
    Json json;
    json["batchId"] = p.batch_id;
    json["activeJobId"] = p.active_job_id;
    json["activeFileName"] = p.active_file_name;
    json["bytesTransferredInBatch"] = p.bytes_transferred_in_batch;
    json["totalBatchBytes"] = p.total_batch_bytes;
    json["speedBytesPerSec"] = p.speed_bytes_per_sec;
    json["completedFiles"] = p.completed_files;
    json["totalFiles"] = p.total_files;
    json["stage"] = p.stage;
    return json;
}

// A failed write is logged and returned, not thrown; callers that ignore the result let the
// transfer go on without the row.
bool row_written(const Result<>& written, RowKind kind, std::string_view id, std::string_view what) {
    if (written) return true;
    log::warn("tarnel_app_lib::transfer::engine", "Nu s-a putut scrie rândul {} {} ({}): {}",
              kind == RowKind::Job ? "jobului" : "transferului", id, what, written.error().display());
    return false;
}

Result<> emit_id_event(app::App& app, std::string_view event, std::string_view id) {
    return app.shell.emit(event, Json(id));
}

namespace {

// Without a flag there is no announcement to wait for, so the job counts as announced.
bool is_announced(const JobProgress& progress) {
    return !progress.announced || progress.announced->load(std::memory_order_acquire);
}

// Stops at 0 instead of wrapping: taking 150 from 100 leaves 0. A failed exchange reloads
// `current`, so the amount is worked out again from what other jobs added meanwhile.
void take_back(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
    std::uint64_t current = counter.load();
    while (!counter.compare_exchange_weak(current, current > amount ? current - amount : 0)) {}
}

// The fraction dropped; negative, NaN and out-of-range speeds are clamped.
std::uint64_t whole_speed(double speed) {
    // Written as a negation because NaN fails every comparison and must end up here as well.
    if (!(speed > 0)) return 0;
    // As a double this literal is 2^64, the first value that no longer fits; casting it would be
    // undefined behaviour.
    if (speed >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(speed);
}

}  // namespace

// A negative delta takes bytes back from both the batch and the job. Before the job is announced,
// the counts and the row still move on and only the progress event is held back.
void advance_job_progress(const LockedJobProgress& progress, app::App& app, std::int64_t delta,
                          std::string_view label) {
    BatchProgress& batch = *progress->batch;
    if (delta >= 0) {
        const auto amount = static_cast<std::uint64_t>(delta);
        batch.bytes_done.fetch_add(amount);
        progress->bytes += amount;
    } else {
        const std::uint64_t amount = 0 - static_cast<std::uint64_t>(delta);   // safe for INT64_MIN
        take_back(batch.bytes_done, amount);
        progress->bytes = progress->bytes > amount ? progress->bytes - amount : 0;
    }
    const auto now = batch.clock->now();
    if (now - progress->last_db_write >= kRowWriteInterval) {
        // Moved on before the write, so a failing database is tried once an interval and not at
        // every chunk.
        progress->last_db_write = now;
        row_written(progress->db->update_job_progress(progress->job_id, progress->bytes, db::JobStatus::Copying),
                    RowKind::Job, progress->job_id, "progres");
        (void)emit_id_event(app, kEventJobChanged, progress->job_id);
    }
    if (is_announced(*progress)) emit_transfer_progress(batch, app, progress->job_id, progress->file_name, label, false);
}

void report_job_progress(JobProgress& progress, app::App& app, std::int64_t delta, std::string_view label) {
    // The temporary lock lives until the end of the statement, so it covers the whole update.
    advance_job_progress(LockedJobProgress(progress), app, delta, label);
}

void emit_transfer_progress(BatchProgress& batch, app::App& app, std::string_view active_job_id,
                            std::string_view active_file_name, std::string_view stage, bool forced) {
    const std::uint64_t done = batch.bytes_done.load();
    double speed = 0;
    {
        // Held for the rate check and the speed only; the event is built and sent after it is
        // released.
        std::lock_guard lock(batch.speed_mutex);
        const auto now = batch.clock->now();
        const auto elapsed = now - batch.last_emit;
        // Returning here leaves the last byte count and time as they were, so the skipped bytes
        // count in the next event's speed.
        if (!forced && elapsed < kProgressEventInterval) return;
        // Forced events can follow each other with no time between them; the floor of one
        // millisecond avoids a division by zero.
        const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
        // `done` was read before the lock and bytes can be taken back, so it may be below the last
        // count; the difference would then wrap to a huge number.
        const double moved = done > batch.bytes_at_last_emit ? static_cast<double>(done - batch.bytes_at_last_emit) : 0.0;
        const double instant = moved / seconds;
        // Smooths the speed: after 100, a measured 200 gives 70 + 60 = 130. The first measure is
        // taken whole, as there is nothing to blend it with.
        batch.speed = batch.speed > 0 ? 0.7 * batch.speed + 0.3 * instant : instant;
        batch.last_emit = now;
        batch.bytes_at_last_emit = done;
        speed = batch.speed;
    }
    const TransferProgress payload{
        .batch_id = batch.batch_id,
        .active_job_id = std::string(active_job_id),
        .active_file_name = std::string(active_file_name),
        .bytes_transferred_in_batch = done,
        .total_batch_bytes = batch.total_bytes,
        .speed_bytes_per_sec = whole_speed(speed),
        .completed_files = batch.completed_files.load(),
        .total_files = batch.total_files,
        .stage = std::string(stage),
    };
    (void)app.shell.emit(kEventProgress, to_json(payload));
}

// Writes the row at once, then sends the events, the progress one whatever the rate limit says.
void set_job_stage(const LockedJobProgress& progress, app::App& app, db::JobStatus status, std::string_view label) {
    row_written(progress->db->update_job_progress(progress->job_id, progress->bytes, status), RowKind::Job,
                progress->job_id, db::status_text(status));
    (void)emit_id_event(app, kEventJobChanged, progress->job_id);
    emit_transfer_progress(*progress->batch, app, progress->job_id, progress->file_name, label, true);
}

// Same change as set_job_stage, but the row write is handed to the database. The job's values are
// copied now, since the task does not hold the caller's lock; `app` and the database are held by
// reference and must outlive the task.
void set_job_stage_later(const LockedJobProgress& progress, app::App& app, db::JobStatus status, std::string_view label) {
    db::Database& database = *progress->db;
    // A job whose start is still to be announced tells its stage after it, with the row.
    const bool told_later = !is_announced(*progress);
    database.later([&app, &database, id = progress->job_id, bytes = progress->bytes, status, told_later,
                    batch = progress->batch, name = progress->file_name, label = std::string(label)] {
        row_written(database.update_job_progress(id, bytes, status), RowKind::Job, id, db::status_text(status));
        // The job's event waits for the commit, so whoever reads the row on hearing it can find
        // the new status.
        database.after_commit([&app, id, told_later, batch, name, label] {
            (void)emit_id_event(app, kEventJobChanged, id);
            if (told_later) emit_transfer_progress(*batch, app, id, name, label, true);
        });
    });
    // An announced job shows its stage at once, without waiting for the row. `told_later` was
    // fixed before the task was queued, so exactly one of the two places is chosen to send this
    // event.
    if (!told_later) emit_transfer_progress(*progress->batch, app, progress->job_id, progress->file_name, label, true);
}

// Any state other than running and paused is taken as waiting. The callback shares ownership of
// the progress but keeps only a reference to `app`.
StateCallback job_state_callback(app::App& app, std::shared_ptr<JobProgress> progress, std::string label) {
    return [&app, progress = std::move(progress), label = std::move(label)](std::uint8_t state) {
        const LockedJobProgress locked(*progress);
        if (state == kStateRunning) set_job_stage(locked, app, db::JobStatus::Copying, label);
        else if (state == kStatePaused) set_job_stage(locked, app, db::JobStatus::Paused, kLabelPaused);
        else set_job_stage(locked, app, db::JobStatus::Waiting, kLabelWaiting);
    };
}

// The callback takes the bytes moved since its last call, not a running total, because each value
// is added to the counts.
ProgressCallback cloud_progress_callback(app::App& app, std::shared_ptr<JobProgress> progress) {
    return [&app, progress = std::move(progress)](std::int64_t delta) {
        report_job_progress(*progress, app, delta, kLabelUploading);
    };
}

}  // namespace tarnel::jobs
