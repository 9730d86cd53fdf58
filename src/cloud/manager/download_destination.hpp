#pragma once
// The drive a download batch writes onto, under the copies' rules: known by its medium, not its
// mount point, so that a download never goes on into the empty folder a pulled drive leaves on
// the system disk, nor onto another drive mounted in its place. Its jobs wait while it is away.
#include <memory>
#include <mutex>
#include <string>

#include "fileio/medium.hpp"
#include "jobs/control.hpp"
#include "jobs/progress.hpp"
#include "platform/clock.hpp"
#include "transfer/reachability.hpp"

namespace tarnel::cloud {

class DownloadDestination {
public:
    // The medium that `folder` (or its nearest existing ancestor) lies on now.
    explicit DownloadDestination(std::string folder);
    DownloadDestination(const DownloadDestination&) = delete;
    DownloadDestination& operator=(const DownloadDestination&) = delete;

    // The folder of `destination_path` lies on the batch's drive.
    [[nodiscard]] bool present(const std::string& destination_path);

    enum class Wait { Present, Gone, Cancelled };
    // Returns at once while the drive is there; else shows the job WAITING and looks again every
    // 2 s, for at most 10 minutes or until the batch is cancelled.
    [[nodiscard]] Wait wait_until_present(const std::string& destination_path, const jobs::JobProgressReporter& job,
                                          platform::Sleeper& sleeper, platform::Clock& clock);

    // The failure of a job whose drive did not come back.
    [[nodiscard]] std::string gone_text() const;

private:
    const std::string folder_;
    std::string mount_point_;
    std::mutex mutex_;
    fileio::MediumFinder media_;
    transfer::DestinationDrive drive_;
};

}  // namespace tarnel::cloud
