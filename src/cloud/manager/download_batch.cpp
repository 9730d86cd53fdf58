/*
 * Runs a batch's downloads on the blocking pool with no thread in charge of them.
 * run_download_batch puts the batch in a shared RunnerState, and start_jobs claims as many jobs as
 * there are free permits and spawns them. Each spawned closure holds a Permit, whose destructor
 * either calls start_jobs again or, after the last job, finish_batch. The state lives as long as a
 * closure or permit still points to it.
 */
#include "cloud/manager/download_batch.hpp"

#include <exception>
#include <mutex>

#include <unistd.h>

#include "cloud/manager/download_job.hpp"
#include "transfer/batch_uploads.hpp"
#include "transfer/manager.hpp"
#include "util/log.hpp"

namespace tarnel::cloud {

namespace {

constexpr std::string_view kTarget = "tarnel_app_lib::cloud::download";

// `run` and `permits` are const and read without the lock; `next`, `running` and `ended` change
// only under `mutex`.
struct RunnerState {
    explicit RunnerState(DownloadBatchRun batch, std::size_t permit_count)
        : run(std::move(batch)), permits(permit_count) {}

    const DownloadBatchRun run;
    const std::size_t permits;
    std::mutex mutex;
    std::size_t next = 0;      // the next job to start
    std::size_t running = 0;   // permits taken
    std::size_t ended = 0;
};

void start_jobs(const std::shared_ptr<RunnerState>& state);

// Reached once per batch, when no job is left that could still change the counters. The registry
// entry goes last, after the final status is written and announced.
void finish_batch(const RunnerState& state) {
    const DownloadBatchRun& run = state.run;
    const auto status = download_batch_status(run.cancel->is_raised(), run.progress->completed_files.load(),
                                              run.progress->failed_files.load());
    jobs::row_written(run.db->update_batch_status(run.batch_id, status), jobs::RowKind::Batch, run.batch_id,
                          db::status_text(status));
    (void)jobs::emit_id_event(*run.app, jobs::kEventBatchChanged, run.batch_id);
    if (run.transfers) run.transfers->registry->remove_batch(run.batch_id);
}

// A job's permit: given back when the job ends, whatever way it ends, which starts the next job
// or, after the last one, ends the batch.
class Permit {
public:
    explicit Permit(std::shared_ptr<RunnerState> state) : state_(std::move(state)) {}
    Permit(Permit&& other) noexcept = default;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
        // A moved-from permit has no state and gives nothing back.
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            --state_->running;
            // Compared under the lock, so exactly one permit sees the full count and ends the
            // batch.
            last = ++state_->ended == state_->run.jobs.size();
        }
        // Outside the lock: start_jobs takes the same mutex, which is not recursive, and would
        // deadlock.
        if (last) finish_batch(*state_);
        else start_jobs(state_);
    }

private:
    std::shared_ptr<RunnerState> state_;
};

void run_job(const RunnerState& state, std::size_t index) {
    const auto& [job, target] = state.run.jobs[index];
    try {
        if (state.run.job) state.run.job(state.run, job, target);
        else run_download_job(state.run, job, target);
    } catch (const std::exception& e) {
        log::error(kTarget, "Descărcarea {} s-a oprit neașteptat: {}", job.file_name, e.what());
    } catch (...) {
        log::error(kTarget, "Descărcarea {} s-a oprit neașteptat", job.file_name);
    }
}

void start_jobs(const std::shared_ptr<RunnerState>& state) {
    // Jobs are claimed under the lock but spawned after it, since a permit released in the loop
    // below locks the mutex again. With 2 permits and 5 jobs the first call claims 0 and 1; when
    // one ends, `running` falls to 1 and the next call claims 2.
    std::vector<std::size_t> starting;
    {
        std::lock_guard lock(state->mutex);
        while (state->running < state->permits && state->next < state->run.jobs.size()) {
            starting.push_back(state->next++);
            ++state->running;
        }
    }
    for (const std::size_t index : starting) {
        // Declared outside the try, so that when spawning throws it is released only after the
        // catch block has counted the failure.
        auto permit = std::make_shared<Permit>(state);
        try {
            (void)state->run.app->runtime.spawn_blocking([state, index, permit]() mutable {
                run_job(*state, index);
                permit.reset();
            });
        } catch (const std::exception& e) {
            // The job is failed here so the batch still counts it; the permit goes back with it.
            const auto& job = state->run.jobs[index].first;
            jobs::row_written(
                state->run.db->fail_job(
                    job.id, AppError::runtime(std::string("Nu s-a putut porni descărcarea: ") + e.what()).display()),
                jobs::RowKind::Job, job.id, "FAILED");
            state->run.progress->failed_files.fetch_add(1);
            (void)jobs::emit_id_event(*state->run.app, jobs::kEventJobChanged, job.id);
        }
    }
}

}  // namespace

db::BatchStatus download_batch_status(bool cancelled, std::uint64_t completed, std::uint64_t failed) {
    // Cancelling wins over the counts: 4 files completed and then a cancel is still FAILED.
    if (cancelled || completed == 0) return db::BatchStatus::Failed;
    if (failed == 0) return db::BatchStatus::Completed;
    return db::BatchStatus::Partial;
}

void run_download_batch(DownloadBatchRun run) {
    // The same rule as the uploads of a copy batch.
    const std::size_t permits =
        transfer::upload_permit_count(run.online_processors.value_or(::sysconf(_SC_NPROCESSORS_ONLN)));
    auto state = std::make_shared<RunnerState>(std::move(run), permits);
    // With no job there is no permit whose end could finish the batch.
    if (state->run.jobs.empty()) return finish_batch(*state);
    start_jobs(state);
}

}  // namespace tarnel::cloud
