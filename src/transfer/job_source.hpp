#pragma once
// What a batch's start found of each local job's source: its size, its modification time and the
// medium it lay on (fileio's Medium identity). The job copies that file and no other: a file of the
// same name on another card of the same camera is not it. It lives with the batch's run: no batch
// outlives the process (the next start's clean-up ends it), so nothing of it is stored.
#include <cstdint>
#include <optional>
#include <string>

namespace tarnel::transfer {

struct JobSource {
    std::string job_id;
    std::uint64_t file_size = 0;
    std::int64_t modified_ns = 0;
    std::optional<std::string> medium;
};

}  // namespace tarnel::transfer
