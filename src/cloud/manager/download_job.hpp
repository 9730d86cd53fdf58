#pragma once
// One file of a download batch, from its row's start to its end: a Drive file through
// download_drive_file, anything else from the demonstration provider. Every way the job ends,
// an exception included, leaves its row COMPLETED or FAILED and counts it in the batch once.
#include <cstdint>
#include <string>

#include "cloud/manager/download_batch.hpp"
#include "jobs/progress.hpp"
#include "util/error.hpp"

namespace tarnel::cloud {

void run_download_job(const DownloadBatchRun& run, const db::TransferJob& job, const DownloadTarget& target);

struct DemoDownloaded {
    std::uint64_t bytes = 0;
    std::string xxh64;   // 16 lower-case hex digits
};

// The file at the remote path below the instance's local root folder (a path with "..", a link,
// or a file that lies outside the root through a linked folder is refused), else a short text
// naming the remote path, written to `destination`.
[[nodiscard]] Result<DemoDownloaded> demo_download(const db::CloudInstance& instance, const DownloadTarget& target,
                                                   const std::string& destination,
                                                   const jobs::ProgressCallback& progress);

}  // namespace tarnel::cloud
