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
    std::string path;    // the destination, or the free name beside it that the file took
};

// With a local root folder, the file at the remote path below it (a path with "..", a link, a
// file that lies outside the root through a linked folder, and a file that is gone are
// refused); else, for a file of the sample tree, a short text naming the remote path. Written
// as a Drive download is: never through a link, never over an existing file.
[[nodiscard]] Result<DemoDownloaded> demo_download(const db::CloudInstance& instance, const DownloadTarget& target,
                                                   const std::string& destination,
                                                   const jobs::ProgressCallback& progress);

}  // namespace tarnel::cloud
