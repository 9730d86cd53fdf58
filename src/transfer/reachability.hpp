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

// The drive that a destination folder lies on: its device and where it is mounted.
struct DestinationDrive {
    std::optional<dev_t> device;
    std::string mount_point;
};
[[nodiscard]] DestinationDrive drive_of_folder(const std::filesystem::path& folder);

// The destination's folder lies on `drive`. A drive plugged in again may get another device
// number (a disk enumerated anew, a file system mounted again): it is taken back when the folder
// is found on a file system mounted where the drive was, never on the bare mount point left on
// the disk underneath, and `drive` then takes the new number.
[[nodiscard]] bool destination_on_drive(const std::string& destination_path, DestinationDrive& drive);

}  // namespace tarnel::transfer
