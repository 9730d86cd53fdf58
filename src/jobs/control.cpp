/*
 * Keeps the pause and cancel state that commands set and that job threads poll. A batch is
 * registered to get its control, found by id while it is registered, and removed at the end. A
 * paused job sleeps in short steps until neither pause holds it or the batch is cancelled.
 */
#include "jobs/control.hpp"

#include "jobs/progress.hpp"

namespace tarnel::jobs {

void TransferControl::set_job_paused(const std::string& job_id, bool paused) {
    std::lock_guard lock(mutex_);
    if (paused) paused_jobs_.insert(job_id);
    else paused_jobs_.erase(job_id);
}

bool TransferControl::is_listed(const std::string& job_id) const {
    std::lock_guard lock(mutex_);
    return paused_jobs_.contains(job_id);
}

std::shared_ptr<TransferControl> BatchRegistry::register_batch(const std::string& batch_id,
                                                               std::shared_ptr<CancelFlag> cancel) {
    auto control = std::make_shared<TransferControl>();
    std::lock_guard lock(mutex_);
    batches_.insert_or_assign(batch_id, BatchHandles{std::move(cancel), control});
    return control;
}

// The handles are copied out under the lock, so their shared pointers stay usable even if the
// batch is removed right after.
std::optional<BatchHandles> BatchRegistry::lookup_batch(const std::string& batch_id) const {
    std::lock_guard lock(mutex_);
    if (auto it = batches_.find(batch_id); it != batches_.end()) return it->second;
    return std::nullopt;
}

void BatchRegistry::remove_batch(const std::string& batch_id) {
    std::lock_guard lock(mutex_);
    batches_.erase(batch_id);
}

bool is_job_paused(const TransferControl& control, const std::string& job_id) {
    return control.pause_all() || control.is_listed(job_id);
}

bool wait_while_paused(const JobProgressReporter& reporter, platform::Sleeper& sleeper) {
    // The cancel is part of the condition, so a cancelled batch leaves the wait within about one
    // poll even if its pause is never lifted.
    const auto holding = [&] { return is_job_paused(*reporter.control, reporter.job_id) && !reporter.cancel->is_raised(); };
    if (!holding()) return !reporter.cancel->is_raised();
    reporter.state(kStatePaused);
    while (holding()) sleeper.sleep_for(kPausePoll);
    reporter.state(kStateRunning);
    return !reporter.cancel->is_raised();
}

}  // namespace tarnel::jobs
