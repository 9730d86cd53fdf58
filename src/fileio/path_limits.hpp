#pragma once
// What a destination's file system can hold: the system's limit on a path, the file system's
// longest name, counted as that file system counts it, and its largest file. A destination over
// them can never be made, so it is refused before anything is written instead of being waited
// for like a drive that is not there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fileio/medium.hpp"

namespace tarnel::fileio {

struct FileSystemLimits {
    // The longest name, in bytes or, where `counts_utf16`, in UTF-16 units: exFAT, NTFS and
    // FAT's long names keep names as UTF-16, so a Romanian letter costs one unit, not two bytes.
    long name_limit = 255;
    bool counts_utf16 = false;
    // The largest file, where the format has a bound short of any disk (FAT: 4 GiB - 1).
    std::optional<std::uint64_t> largest_file;
    // What the medium is formatted as, for the messages ("FAT32", "exFAT").
    std::string format;
};

// The limits of the file system that `folder` (or its nearest existing ancestor) lies on, on
// `medium` when it is known.
[[nodiscard]] FileSystemLimits limits_of(const std::filesystem::path& folder, const std::optional<Medium>& medium);

// The length of `name` as `limits` count it: bytes, or UTF-16 units (a byte that is not UTF-8
// counts as one).
[[nodiscard]] std::size_t name_length(std::string_view name, const FileSystemLimits& limits);

// The refusal for a destination file path whose length, or a name of a folder of which, passes
// the limits (the system's PATH_MAX, and the folder's longest name); none when it fits.
// `part_path` is where the copy is made first, which must fit too. The file's own name is not
// looked at here (see over_name_limit).
[[nodiscard]] std::optional<std::string> over_path_limits(const std::string& destination_path,
                                                          const std::string& part_path,
                                                          const FileSystemLimits& limits);

// The refusal for a file's name longer than its destination's file system holds.
[[nodiscard]] std::optional<std::string> over_name_limit(const std::string& destination_path,
                                                         const FileSystemLimits& limits);

// What brings a file to its destination, as a refusal names it.
enum class Arrival { Copy, Download };

// The refusal for a file of `size` bytes larger than its destination's file system can hold.
[[nodiscard]] std::optional<std::string> over_file_size_limit(const std::string& destination_path,
                                                              std::uint64_t size, const FileSystemLimits& limits,
                                                              Arrival arrival = Arrival::Copy);

}  // namespace tarnel::fileio
