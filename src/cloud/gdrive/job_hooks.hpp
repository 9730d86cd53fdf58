#pragma once
// A running job as the request policy sees it: its batch's cancel flag and its state callback.
#include "cloud/gdrive/request_policy.hpp"
#include "transfer/progress.hpp"

namespace tarnel::cloud::gdrive {

[[nodiscard]] inline JobHooks job_hooks(const transfer::JobProgressReporter& job) {
    return JobHooks{[cancel = job.cancel] { return cancel && cancel->is_raised(); }, job.state};
}

}  // namespace tarnel::cloud::gdrive
