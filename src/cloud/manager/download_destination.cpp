/*
 * Remembers the drive a batch started on and lets its jobs wait for that drive to return. The
 * constructor identifies it once, and `present` compares later destinations with it.
 */
#include "cloud/manager/download_destination.hpp"

#include <chrono>
#include <filesystem>

#include "transfer/batch_plan.hpp"

namespace tarnel::cloud {

namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 2s;
constexpr auto kWaitLimit = 600s;

}  // namespace

DownloadDestination::DownloadDestination(std::string folder) : folder_(std::move(folder)) {
    drive_ = transfer::drive_of_folder(folder_, media_);
    if (drive_.medium) mount_point_ = drive_.medium->mount_point;
}

bool DownloadDestination::present(const std::string& destination_path) {
    // Jobs of one batch share `media_`, so each look takes the lock; it is not held while a job
    // sleeps between looks.
    std::lock_guard lock(mutex_);
    return transfer::destination_on_drive(destination_path, drive_, media_);
}

DownloadDestination::Wait DownloadDestination::wait_until_present(const std::string& destination_path,
                                                                  const jobs::JobProgressReporter& job,
                                                                  platform::Sleeper& sleeper, platform::Clock& clock) {
    if (present(destination_path)) return Wait::Present;
    job.state(jobs::kStateWaiting);
    const auto started = clock.now();
    while (true) {
        if (job.cancel->is_raised()) return Wait::Cancelled;
        // Looked at before the time limit, so a drive back by the last poll still counts as
        // present.
        if (present(destination_path)) {
            job.state(jobs::kStateRunning);
            return Wait::Present;
        }
        if (clock.now() - started > kWaitLimit) return Wait::Gone;
        if (!sleeper.sleep_unless(kPoll, [&job] { return job.cancel->is_raised(); })) return Wait::Cancelled;
    }
}

// Names the chosen folder when the mount point is unknown or is "/".
std::string DownloadDestination::gone_text() const {
    return transfer::unplugged_text(mount_point_.empty() || mount_point_ == "/" ? folder_ : mount_point_, folder_);
}

}  // namespace tarnel::cloud
