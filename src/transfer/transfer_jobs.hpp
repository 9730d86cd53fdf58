#pragma once
// Turning a copy request into its batch's jobs: one job for every source and destination, in
// request order, with the sizes and names that the rows keep.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "fileio/hasher.hpp"
#include "transfer/job_source.hpp"
#include "util/error.hpp"

namespace tarnel::transfer {

struct CloudDestinationRequest {
    std::string instance_id;
    std::string folder_id;
    std::string display_path;
};

struct CreateTransferRequest {
    std::vector<std::string> source_paths;
    std::vector<std::string> destination_directories;
    std::vector<CloudDestinationRequest> cloud_destinations;
    std::optional<std::string> hash_algorithm;
    std::optional<std::string> name;
    std::optional<std::string> source_volume;
};

// "video", "photo", "audio" or "other", from the extension of the name.
[[nodiscard]] std::string job_media_type(std::string_view file_name);

// "Transfer " and the current UTC time.
[[nodiscard]] std::string default_batch_name();

struct BuiltJobs {
    std::vector<db::TransferJob> jobs;
    // What each local job's source was, in the order of those jobs.
    std::vector<JobSource> sources;
    std::uint64_t total_bytes = 0;
};

// Reads every source (a readable regular file; below `volumes_root`, on a card, reached through no
// link) and builds the jobs: source by source, its local
// folders first, then its cloud destinations. Two different source files of one name in one
// folder are both copied: the later one under the next free name ("IMG_0001 (2).JPG"), as is a
// source named like a temporary file. Names already taken on the disk are the engine's to find.
[[nodiscard]] Result<BuiltJobs> build_transfer_jobs(const CreateTransferRequest& request,
                                                    const std::string& batch_id, fileio::HashAlgorithm algorithm,
                                                    const std::filesystem::path& volumes_root);

}  // namespace tarnel::transfer
