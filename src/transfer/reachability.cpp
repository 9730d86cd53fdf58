#include "transfer/reachability.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "fileio/same_file.hpp"

namespace tarnel::transfer {

namespace fs = std::filesystem;

bool paths_reachable(const std::string& source_path, const std::string& destination_path) {
    struct stat st {};
    if (::stat(source_path.c_str(), &st) != 0) return false;
    const auto parent = fs::path(destination_path).parent_path();
    return parent.empty() || ::stat(parent.c_str(), &st) == 0;
}

std::optional<dev_t> device_of_nearest_folder(const fs::path& folder) {
    fs::path current = folder.empty() ? fs::path(".") : folder.lexically_normal();
    while (true) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) return st.st_dev;
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        if (!current.has_relative_path()) return std::nullopt;
        current = current.parent_path();
        if (current.empty()) current = ".";
    }
}

bool destination_on_device(const std::string& destination_path, std::optional<dev_t> device) {
    if (!device) return true;
    return device_of_nearest_folder(fs::path(destination_path).parent_path()) == device;
}

DestinationDrive drive_of_folder(const fs::path& folder) {
    DestinationDrive drive{device_of_nearest_folder(folder), {}};
    fileio::PlaceFinder places;
    if (auto place = places.folder(folder.string()); place && drive.device && place->device == *drive.device)
        drive.mount_point = place->mount_point;
    return drive;
}

bool destination_on_drive(const std::string& destination_path, DestinationDrive& drive) {
    if (!drive.device) return true;
    const fs::path folder = fs::path(destination_path).parent_path();
    const auto device = device_of_nearest_folder(folder);
    if (!device) return false;
    if (*device == *drive.device) return true;
    // The system disk's own root is no drive that can come back.
    if (drive.mount_point.empty() || drive.mount_point == "/") return false;
    fileio::PlaceFinder places;
    const auto place = places.folder(folder.string());
    if (!place || place->device != *device || place->mount_point != drive.mount_point) return false;
    drive.device = *device;
    return true;
}

}  // namespace tarnel::transfer
