#pragma once
// The two files one copy attempt opens: the source, and the ".part" file beside the destination.
// Both must be regular files: a FIFO or device in their place would hang the engine or be
// written through, and a symbolic link at the ".part" path would send the copy elsewhere.
#include <cstdint>
#include <expected>
#include <filesystem>

#include "transfer/io_error.hpp"
#include "transfer/unique_fd.hpp"

namespace tarnel::transfer {

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

[[nodiscard]] std::expected<OpenedFile, ClassifiedError> open_source_file(const std::filesystem::path& path);

// Opens (creating, never truncating) and locks the ".part" file for this attempt. The advisory
// lock keeps a second process of this program off it while the attempt runs.
[[nodiscard]] std::expected<OpenedFile, ClassifiedError> open_part_file(const std::filesystem::path& part_path);

}  // namespace tarnel::transfer
