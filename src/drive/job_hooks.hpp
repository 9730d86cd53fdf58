#pragma once
// A running job as the request policy sees it: its batch's cancel flag and its state callback.
#include "drive/request_policy.hpp"
#include "jobs/progress.hpp"

namespace tarnel::drive {

[[nodiscard]] inline JobHooks job_hooks(const jobs::JobProgressReporter& job) {
    return JobHooks{[cancel = job.cancel] { return cancel && cancel->is_raised(); }, job.state};
}

}  // namespace tarnel::drive
