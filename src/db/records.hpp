#pragma once
// The rows of the transfer history and of the cloud accounts, as the database operations write
// them and the engine keeps them in memory. Statuses are stored as their upper-case texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::db {

enum class BatchStatus { Queued, InProgress, Paused, Completed, Failed, Partial };
enum class JobStatus { Queued, Copying, Verifying, Paused, Waiting, Completed, Failed, Cancelled };

[[nodiscard]] std::string_view status_text(BatchStatus status);
[[nodiscard]] std::string_view status_text(JobStatus status);
// Exact, case-sensitive; any other text reads as QUEUED.
[[nodiscard]] BatchStatus batch_status_from_text(std::string_view text);
[[nodiscard]] JobStatus job_status_from_text(std::string_view text);

struct TransferBatch {
    std::string id;
    std::string name;
    std::optional<std::string> source_volume;
    BatchStatus status = BatchStatus::Queued;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    std::string created_at;
    std::optional<std::string> completed_at;
};

struct TransferJob {
    std::string id;
    std::string batch_id;
    std::string file_name;
    std::string media_type;
    std::string source_path;
    std::string destination_type;
    std::string destination_path;
    std::optional<std::string> cloud_instance_id;
    std::uint64_t file_size = 0;
    std::uint64_t bytes_transferred = 0;
    JobStatus status = JobStatus::Queued;
    std::string hash_algorithm;
    std::optional<std::string> source_hash;
    std::optional<std::string> destination_hash;
    std::optional<std::string> error_message;
    std::string updated_at;
    std::optional<std::string> cloud_folder_id;
};

struct CloudInstance {
    std::string id;
    std::string name;
    std::string provider_type;
    std::optional<std::string> root_folder_id;
    std::string keychain_ref;
    std::string created_at;
};

}  // namespace tarnel::db
