#pragma once
// What a batch's start found of each local job's source, kept beside the job's row: its size,
// its modification time and the medium it lay on (fileio's Medium identity). The job copies that
// file and no other: a file of the same name on another card of the same camera is not it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "util/error.hpp"

namespace tarnel::db {

struct JobSource {
    std::string job_id;
    std::uint64_t file_size = 0;
    std::int64_t modified_ns = 0;
    std::optional<std::string> medium;
};

// All of a batch's sources in one transaction, after its jobs' rows.
[[nodiscard]] Result<> insert_job_sources(Database& database, const std::vector<JobSource>& sources);
// The source recorded for a job; none for a job without one (a cloud job, an older batch).
[[nodiscard]] Result<std::optional<JobSource>> get_job_source(Database& database, const std::string& job_id);

}  // namespace tarnel::db
