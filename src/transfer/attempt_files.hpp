#pragma once
// The two files one copy attempt opens: the source, and the ".part" file beside the destination.
// Both must be regular files: a FIFO or device in their place would hang the engine or be
// written through, and a symbolic link at the ".part" path would send the copy elsewhere.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "transfer/io_error.hpp"
#include "transfer/unique_fd.hpp"

namespace tarnel::transfer {

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

[[nodiscard]] std::expected<OpenedFile, ClassifiedError> open_source_file(const std::filesystem::path& path);

// Where a copy to `destination_path` keeps its bytes until they are verified: "<name>.part"
// beside it, or, when that would pass the folder's limit on the length of a name, a short hidden
// name made from the destination's name, so that it is the same for every attempt.
[[nodiscard]] std::string part_path_for(const std::string& destination_path);

// Creates the missing folders of `folder`, top down, and flushes each with its parent to the
// device: a file whose folder vanishes in a power cut is lost as surely as its bytes. A file
// system that cannot flush a folder at all (EINVAL) is taken as it is.
[[nodiscard]] std::expected<void, ClassifiedError> create_durable_folders(const std::filesystem::path& folder);

// Flushes the folder itself to the device, so that names just made or moved in it stay.
[[nodiscard]] std::expected<void, ClassifiedError> flush_folder(const std::filesystem::path& folder);

// Opens (creating, never truncating) and locks the ".part" file for this attempt. The advisory
// lock keeps a second process of this program off it while the attempt runs.
[[nodiscard]] std::expected<OpenedFile, ClassifiedError> open_part_file(const std::filesystem::path& part_path);

}  // namespace tarnel::transfer
