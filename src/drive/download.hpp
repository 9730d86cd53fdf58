#pragma once
// Brings one Drive file's content to a local path and proves it is Drive's: the bytes go into a
// ".part" file beside the destination, MD5-hashed as they are written; an interrupted download
// resumes from what the ".part" holds with a ranged request; network failures are retried and
// waited out, pause and cancel are honoured between pieces, and only a flushed file whose MD5
// equals Drive's takes the destination's name.
#include <cstdint>
#include <optional>
#include <string>

#include "drive/drive_client.hpp"
#include "fileio/hasher.hpp"
#include "jobs/progress.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

struct DownloadedFile {
    std::uint64_t bytes = 0;
    std::string md5;   // 32 lower-case hex digits
};

// `listed_size` is the size the listing gave (0: unknown); with no MD5 known it is the only
// way to tell a complete ".part" from a stale one. The caller runs this on the blocking pool:
// it blocks for the whole download, pauses included.
[[nodiscard]] Result<DownloadedFile> download_drive_file(const DriveClient& client, const std::string& instance_id,
                                                         const std::optional<std::string>& file_id,
                                                         const std::string& destination,
                                                         const std::optional<std::string>& expected_md5,
                                                         std::uint64_t listed_size,
                                                         const jobs::ProgressCallback& progress,
                                                         const jobs::JobProgressReporter& job);

// A ".part" file opened for appending (regular, not a link, locked against other processes) with
// the MD5 of the bytes it already holds.
struct PartialDownload {
    platform::UniqueFd file;
    fileio::FileHasher hasher{fileio::HashAlgorithm::Md5};
    std::uint64_t bytes = 0;
};
[[nodiscard]] Result<PartialDownload> open_partial_download_blocking(const std::string& part_path);

// No error number: success; else "Nu s-a putut finaliza fișierul descărcat: " and its text.
[[nodiscard]] Result<> map_finalize_download_error(std::optional<int> errno_value);

void remove_file_quietly(const std::string& path);

// Creates the folders above `path` that are missing; the error number when that fails.
[[nodiscard]] std::optional<int> create_parent_folders(const std::string& path);

}  // namespace tarnel::drive
