/*
 * Decides whether a destination still lies on its recorded drive and whether a source is still its
 * recorded file. Destinations are compared by medium identity if one was recorded, otherwise by
 * device number. Sources are checked for medium first, where known, then for size and modification
 * time.
 */
#include "transfer/reachability.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace tarnel::transfer {

namespace fs = std::filesystem;

std::optional<dev_t> device_of_nearest_folder(const fs::path& folder) {
    fs::path current = folder.empty() ? fs::path(".") : folder.lexically_normal();
    while (true) {
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) return st.st_dev;
        // Only a missing path or a non-folder on the way sends the walk up. Another error, such as
        // EACCES, gives no device, so destination_on_device then answers false if a device was
        // recorded.
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        if (!current.has_relative_path()) return std::nullopt;
        current = current.parent_path();
        // The parent of a relative name such as "clips" is empty; the walk goes on at the working
        // folder.
        if (current.empty()) current = ".";
    }
}

bool destination_on_device(const std::string& destination_path, std::optional<dev_t> device) {
    if (!device) return true;
    return device_of_nearest_folder(fs::path(destination_path).parent_path()) == device;
}

DestinationDrive drive_of_folder(const fs::path& folder, fileio::MediumFinder& media) {
    return DestinationDrive{device_of_nearest_folder(folder), media.of_path(folder.string())};
}

bool destination_on_drive(const std::string& destination_path, DestinationDrive& drive, fileio::MediumFinder& media) {
    const fs::path folder = fs::path(destination_path).parent_path();
    if (!drive.medium) return destination_on_device(destination_path, drive.device);
    const auto now = media.of_path(folder.empty() ? std::string(".") : folder.string());
    if (!now || now->identity != drive.medium->identity) return false;
    if (now->mount_id != drive.medium->mount_id) {
        drive.medium = now;
        drive.device = device_of_nearest_folder(folder);
    }
    return true;
}

SourceState source_state(const std::string& source_path, const JobSource* recorded, fileio::MediumFinder& media) {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    if (recorded && recorded->medium) {
        // One look at the file tells its medium, its size and its time.
        struct statx st {};
        const auto medium = media.of_file(source_path, st);
        if (!medium || medium->identity != *recorded->medium) return SourceState::Away;
        size = st.stx_size;
        // Whole nanoseconds, as build_transfer_jobs records them: 5 s and 20 ns give
        // 5'000'000'020.
        modified_ns = static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 1'000'000'000 +
                      static_cast<std::int64_t>(st.stx_mtime.tv_nsec);
    } else {
        // Without a recorded medium, a same-named file on another card differs only by size or
        // time, giving Changed rather than Away.
        struct stat st {};
        if (::stat(source_path.c_str(), &st) != 0) return SourceState::Away;
        if (!recorded) return SourceState::Here;
        size = static_cast<std::uint64_t>(st.st_size);
        modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    }
    if (size != recorded->file_size || modified_ns != recorded->modified_ns) return SourceState::Changed;
    return SourceState::Here;
}

}  // namespace tarnel::transfer
