#pragma once
// Whether a job's files can be reached at all: false while a card or drive is unplugged, or
// while another one stands in its place.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "fileio/medium.hpp"
#include "transfer/job_source.hpp"

namespace tarnel::transfer {

// The device of `folder`, or of its nearest ancestor that exists. When a drive is unmounted its
// mount point usually stays behind as a plain folder of the system disk: only the device tells
// the two apart.
[[nodiscard]] std::optional<dev_t> device_of_nearest_folder(const std::filesystem::path& folder);

// The destination's folder still lies on `device` (always true without a recorded device).
[[nodiscard]] bool destination_on_device(const std::string& destination_path, std::optional<dev_t> device);

// The drive that a destination folder lies on: its device now, and the medium itself.
struct DestinationDrive {
    std::optional<dev_t> device;
    std::optional<fileio::Medium> medium;
};
[[nodiscard]] DestinationDrive drive_of_folder(const std::filesystem::path& folder, fileio::MediumFinder& media);

// The destination's folder lies on `drive`'s medium. A drive plugged in again may get another
// device number (a disk enumerated anew, a file system mounted again): it is taken back when the
// folder is found on the same medium, wherever that is mounted, and `drive` then takes the new
// number. Another drive at the same place, or the bare mount point left on the disk underneath,
// is not the drive.
[[nodiscard]] bool destination_on_drive(const std::string& destination_path, DestinationDrive& drive,
                                        fileio::MediumFinder& media);

// Whether a job's source is still the file that its batch was planned from: `Here`; `Away` while
// it cannot be found, or a file of that name lies on another medium (another card in the reader);
// `Changed` when it lies on its own medium with another size or modification time.
// Without a recorded source, only whether the file is there.
enum class SourceState { Here, Away, Changed };
[[nodiscard]] SourceState source_state(const std::string& source_path, const JobSource* recorded,
                                       fileio::MediumFinder& media);

}  // namespace tarnel::transfer
