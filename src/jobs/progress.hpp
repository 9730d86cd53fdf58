#pragma once
// How every running job (local copy, Drive upload, Drive download) reports bytes and stage
// changes: throttled row writes (one per job per 500 ms) and the three transfer events
// (`transfer-progress` at most every 100 ms per batch, forced on stage changes).
//
// Lock order: a job's progress lock may be held while the database lock or the batch's speed lock
// is taken, never the reverse. A progress report that is not due for an event allocates nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "db/records.hpp"
#include "jobs/control.hpp"
#include "platform/clock.hpp"
#include "util/json.hpp"

namespace tarnel::db { class Database; }

namespace tarnel::jobs {

inline constexpr std::string_view kEventProgress = "transfer-progress";
inline constexpr std::string_view kEventJobChanged = "transfer-job-changed";
inline constexpr std::string_view kEventBatchChanged = "transfer-batch-changed";

inline constexpr std::string_view kLabelCopying = "Copiere…";
inline constexpr std::string_view kLabelUploading = "Încărcare Cloud…";
inline constexpr std::string_view kLabelDownloading = "Descărcare Cloud…";
inline constexpr std::string_view kLabelPaused = "În pauză";
inline constexpr std::string_view kLabelWaiting = "Aștept conexiunea…";

inline constexpr std::chrono::milliseconds kRowWriteInterval{500};
inline constexpr std::chrono::milliseconds kProgressEventInterval{100};

// The counters of one batch, shared by its engine thread, its upload or download tasks and every
// job's progress record.
struct BatchProgress {
    BatchProgress(std::string batch_id, std::uint64_t total_bytes, std::uint64_t total_files,
                  std::shared_ptr<platform::Clock> clock = platform::system_clock());
    BatchProgress(const BatchProgress&) = delete;
    BatchProgress& operator=(const BatchProgress&) = delete;

    // COMPLETED with no failed job, FAILED with no completed job, else PARTIAL.
    [[nodiscard]] db::BatchStatus final_status() const;

    const std::string batch_id;
    const std::uint64_t total_bytes;
    const std::uint64_t total_files;
    const std::shared_ptr<platform::Clock> clock;
    std::atomic<std::uint64_t> bytes_done{0};
    std::atomic<std::uint64_t> completed_files{0};
    std::atomic<std::uint64_t> failed_files{0};

    // The speed state, read and written only by emit_transfer_progress.
    std::mutex speed_mutex;
    std::uint64_t bytes_at_last_emit = 0;
    double speed = 0.0;
    // Starts 100 ms in the past, so the batch's first event is never held back.
    std::chrono::steady_clock::time_point last_emit;
};

// One running job's progress; its fields after the mutex are guarded by it.
struct JobProgress {
    JobProgress(std::string job_id, std::string file_name, std::shared_ptr<BatchProgress> batch,
                std::shared_ptr<db::Database> db);
    JobProgress(const JobProgress&) = delete;
    JobProgress& operator=(const JobProgress&) = delete;

    const std::string job_id;
    const std::string file_name;
    const std::shared_ptr<BatchProgress> batch;
    const std::shared_ptr<db::Database> db;
    // Raised once the job's start has been announced, when that waits for a commit (none: at
    // once). Until then its progress is not told: a job's events begin with its start.
    std::shared_ptr<const std::atomic<bool>> announced;

    std::mutex mutex;
    std::chrono::steady_clock::time_point last_db_write;
    std::uint64_t bytes = 0;
};

// A job's progress with its lock held: the proof that the operations below require.
class LockedJobProgress {
public:
    explicit LockedJobProgress(JobProgress& progress) : progress_(progress), lock_(progress.mutex) {}
    JobProgress* operator->() const { return &progress_; }
    JobProgress& operator*() const { return progress_; }

private:
    JobProgress& progress_;
    std::lock_guard<std::mutex> lock_;
};

// The state numbers of a StateCallback.
inline constexpr std::uint8_t kStateRunning = 0;
inline constexpr std::uint8_t kStatePaused = 1;
inline constexpr std::uint8_t kStateWaiting = 2;

// Receives a job state: 0 runs again, 1 paused, anything else waiting for its device or network.
using StateCallback = std::function<void(std::uint8_t state)>;
// Receives the bytes just moved; negative takes back the bytes of a failed attempt.
using ProgressCallback = std::function<void(std::int64_t delta)>;

// The per-job handle lent to the code that moves bytes.
struct JobProgressReporter {
    JobProgressReporter(app::App& app, std::shared_ptr<JobProgress> progress, std::shared_ptr<CancelFlag> cancel,
                        std::shared_ptr<TransferControl> control, std::string job_id, std::string label);

    std::string job_id;
    std::shared_ptr<CancelFlag> cancel;
    std::shared_ptr<TransferControl> control;
    StateCallback state;
};

struct TransferProgress {
    std::string batch_id;
    std::string active_job_id;
    std::string active_file_name;
    std::uint64_t bytes_transferred_in_batch = 0;
    std::uint64_t total_batch_bytes = 0;
    std::uint64_t speed_bytes_per_sec = 0;
    std::uint64_t completed_files = 0;
    std::uint64_t total_files = 0;
    std::string stage;
};
[[nodiscard]] Json to_json(const TransferProgress& progress);

// Adds (or takes back, never below zero) `delta` bytes, writes the row as COPYING at most every
// 500 ms with a `transfer-job-changed`, and offers a `transfer-progress`.
void advance_job_progress(const LockedJobProgress& progress, app::App& app, std::int64_t delta, std::string_view label);
// Locks the job's progress and advances it: the body of every ProgressCallback.
void report_job_progress(JobProgress& progress, app::App& app, std::int64_t delta, std::string_view label);
// Emits `transfer-progress` unless one went out less than 100 ms ago (`forced` ignores that).
void emit_transfer_progress(BatchProgress& batch, app::App& app, std::string_view active_job_id,
                            std::string_view active_file_name, std::string_view stage, bool forced);
// Writes the status at once with the job's bytes, announces the row and forces a progress event.
void set_job_stage(const LockedJobProgress& progress, app::App& app, db::JobStatus status, std::string_view label);
// The same, but the row and its `transfer-job-changed` go with the database's queued writes, in
// order after the job's earlier ones, and the caller goes on without waiting for the commit. The
// database must outlive them.
void set_job_stage_later(const LockedJobProgress& progress, app::App& app, db::JobStatus status, std::string_view label);
// A write of a job's or a batch's row is never dropped in silence: a failed one is logged (Warn,
// with the row's id and what was written) so that a history that contradicts the copy can be
// explained. True when it was written.
enum class RowKind { Job, Batch };
bool row_written(const Result<>& written, RowKind kind, std::string_view id, std::string_view what);

// `event` to every window with `id` as a JSON string.
[[nodiscard]] Result<> emit_id_event(app::App& app, std::string_view event, std::string_view id);

// The StateCallback of a job whose running stage is shown as `label`.
[[nodiscard]] StateCallback job_state_callback(app::App& app, std::shared_ptr<JobProgress> progress, std::string label);
// The ProgressCallback of an upload job of a copy batch.
[[nodiscard]] ProgressCallback cloud_progress_callback(app::App& app, std::shared_ptr<JobProgress> progress);

}  // namespace tarnel::jobs
