#pragma once
// Whether a job's files can be reached at all: false while a card or drive is unplugged.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tarnel::transfer {

// The source's metadata can be read (links followed) and so can the destination's parent folder.
[[nodiscard]] bool paths_reachable(const std::string& source_path, const std::string& destination_path);

// The device of `folder`, or of its nearest ancestor that exists. When a drive is unmounted its
// mount point usually stays behind as a plain folder of the system disk: only the device tells
// the two apart.
[[nodiscard]] std::optional<dev_t> device_of_nearest_folder(const std::filesystem::path& folder);

// The destination's folder still lies on `device` (always true without a recorded device).
[[nodiscard]] bool destination_on_device(const std::string& destination_path, std::optional<dev_t> device);

}  // namespace tarnel::transfer
