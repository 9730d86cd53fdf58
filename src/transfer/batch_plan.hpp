#pragma once
// What a batch may be started with, decided in one place: a destination that no job could ever
// use (relative, on a drive that is not plugged in, the sources' own folder, over the system's
// path limits) refuses the batch; a file that only its own destination cannot hold (a name too
// long for that file system, a file larger than it keeps) fails that job alone, before a byte is
// written. The copies and the Drive downloads share the destination rules.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fileio/hasher.hpp"
#include "platform/settings.hpp"
#include "transfer/transfer_jobs.hpp"
#include "util/error.hpp"

namespace tarnel::transfer {

// Refuses a folder that is relative, that lies on a drive that is not plugged in (under the
// volumes root with nothing mounted there, or an empty fstab mount point), or that would be made
// directly in "/": its files would land in the working folder or fill the system disk.
[[nodiscard]] Result<> check_local_folders(const platform::Settings& settings, const std::vector<std::string>& folders);

// The text that refuses a folder of the drive `volume` that is not plugged in.
[[nodiscard]] std::string unplugged_text(const std::string& volume, const std::string& folder);

struct PlannedBatch {
    BuiltJobs built;
    // Job id -> why that job can never be copied to its destination.
    std::map<std::string, std::string> refusals;
};

// The jobs of a copy request (build_transfer_jobs), with what each source was when planned
// (size, modification time, medium), checked against every destination's file system.
[[nodiscard]] Result<PlannedBatch> plan_transfer_batch(const CreateTransferRequest& request,
                                                       const std::string& batch_id, fileio::HashAlgorithm algorithm,
                                                       const std::filesystem::path& volumes_root);

}  // namespace tarnel::transfer
