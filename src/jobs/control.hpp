#pragma once
// How running batches are steered from outside: through shared flags that the batch's runner
// reads between chunks and while it waits, never by touching its threads or tasks. The registry
// lets the control commands find a batch's flags by its id while the batch runs.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/clock.hpp"

namespace tarnel::jobs {

struct JobProgressReporter;

// What a job that a cancel stopped keeps as its error, in every kind of batch.
inline constexpr const char* kCancelledByUser = "Anulat de utilizator";

// Raised once by a cancel and never lowered.
class CancelFlag {
public:
    void raise() { raised_.store(true); }
    [[nodiscard]] bool is_raised() const { return raised_.load(); }

private:
    std::atomic<bool> raised_{false};
};

// A batch's pause state: pause-all, plus jobs paused one by one. Resuming the batch clears only
// pause-all, so a job paused on its own stays paused.
class TransferControl {
public:
    void set_pause_all(bool paused) { pause_all_.store(paused); }
    [[nodiscard]] bool pause_all() const { return pause_all_.load(); }
    // Any id is stored; it is not checked against the batch's jobs.
    void set_job_paused(const std::string& job_id, bool paused);
    [[nodiscard]] bool is_listed(const std::string& job_id) const;

private:
    std::atomic<bool> pause_all_{false};
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> paused_jobs_;
};

struct BatchHandles {
    std::shared_ptr<CancelFlag> cancel;
    std::shared_ptr<TransferControl> control;
};

// Copy and download batches share the one registry of the process. Its lock is held for one
// insertion, lookup or removal and nothing else is taken under it.
class BatchRegistry {
public:
    // A new control (not paused) stored with `cancel`; an entry of the same id is replaced.
    std::shared_ptr<TransferControl> register_batch(const std::string& batch_id, std::shared_ptr<CancelFlag> cancel);
    [[nodiscard]] std::optional<BatchHandles> lookup_batch(const std::string& batch_id) const;
    // The runner's very last step.
    void remove_batch(const std::string& batch_id);

private:
    mutable std::mutex mutex_;
    std::map<std::string, BatchHandles, std::less<>> batches_;
};

// Paused when pause-all is set or the job is listed.
[[nodiscard]] bool is_job_paused(const TransferControl& control, const std::string& job_id);

inline constexpr std::chrono::milliseconds kPausePoll{150};

// Waits while the reporter's job is paused, polling every 150 ms through `sleeper`. A job that
// is not paused (or a batch already cancelled) returns at once without a state change; otherwise
// the state callback hears 1 (paused) first and 0 (running) last, also when a cancel ended the
// wait. True when the job may go on, false when the batch was cancelled.
// The wait blocks the calling thread: call it from the blocking pool or the job's own thread,
// so that paused jobs never hold the task workers that the resume command needs.
[[nodiscard]] bool wait_while_paused(const JobProgressReporter& reporter, platform::Sleeper& sleeper);

}  // namespace tarnel::jobs
