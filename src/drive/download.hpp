#pragma once
// Brings one Drive file's content to a local path and proves it is Drive's: the bytes go into a
// ".part" file beside the destination and are read back from the device behind the writes; an
// interrupted download resumes from what the ".part" holds with a ranged request; network
// failures are retried and waited out, pause and cancel are honoured between pieces, and only a
// flushed file whose bytes, read back from the device, have Drive's MD5 takes the destination's
// name, through the delivery that copies use too (fileio/delivery.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drive/drive_client.hpp"
#include "fileio/delivery.hpp"
#include "fileio/destination_claim.hpp"
#include "fileio/hasher.hpp"
#include "fileio/held_folder.hpp"
#include "jobs/progress.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

struct DownloadedFile {
    std::uint64_t bytes = 0;
    std::string md5;   // 32 lower-case hex digits
    // The destination, or the free name beside it that the file took (see move_to_free_name).
    std::string path;
};

// Seams for tests that stop a download between its steps (see fileio/delivery.hpp).
struct DownloadSeams {
    // Called after each piece is written, with the bytes the temporary file holds then.
    std::function<void(std::uint64_t bytes)> after_write;
    fileio::DeliverySeams delivery;
};

// `listed_size` is the size the listing gave (0: unknown); a body without a length that ends short
// of it was cut and is asked for again. With no MD5 known nothing could tell whether two answers
// hold one version of the file, so nothing is resumed, neither a ".part" left by an earlier
// attempt nor one cut a moment ago: every request asks for the content from its first byte.
// A ".part" is kept for the next try when a download fails for a reason that passes (a refused
// token, a quota, a rate limit, the network); it goes when its bytes prove wrong or the file is
// gone. The caller runs this on the blocking pool: it blocks for the whole download, pauses
// included.
[[nodiscard]] Result<DownloadedFile> download_drive_file(const DriveClient& client, const std::string& instance_id,
                                                         const std::optional<std::string>& file_id,
                                                         const std::string& destination,
                                                         const std::optional<std::string>& expected_md5,
                                                         std::uint64_t listed_size,
                                                         const jobs::ProgressCallback& progress,
                                                         const jobs::JobProgressReporter& job,
                                                         const DownloadSeams& seams = {});

// The temporary file (fileio's part_path_for) opened for appending: regular, not a link, the
// program's own, locked against other processes; with the MD5 of the bytes it already holds, or
// emptied when `resume` is false.
struct PartialDownload {
    platform::UniqueFd file;
    fileio::FileHasher hasher{fileio::HashAlgorithm::Md5};
    std::uint64_t bytes = 0;
};
[[nodiscard]] Result<PartialDownload> open_partial_download_blocking(const std::string& part_path,
                                                                     bool resume = true);

// Where a download keeps its bytes until they are delivered, and the name they are meant for:
// the planned destination, or, when somebody's file or folder sits at its temporary path, the
// next free name whose temporary path is free or the program's own. The claim keeps other jobs
// of this process off the temporary file while it is held (names claimed as the folder counts
// them); its lock keeps other processes off. The folder is walked once and held: the temporary
// file is made, and later moved, relative to it.
struct DownloadPlace {
    fileio::HeldFolder folder;
    std::string destination;
    std::string part_path;
    fileio::DestinationClaim claim;
    PartialDownload partial;
    unsigned number = 1;   // of `destination` among the delivery names (see delivery_path)
    // An empty file at `destination` is the claim of a run killed before its rename (see
    // fileio/delivery.hpp): the download is renamed onto it.
    bool adopt_claim = false;
};
[[nodiscard]] Result<DownloadPlace> take_download_place(const std::string& destination, bool resume);

// No error number: success; else "Nu s-a putut finaliza fișierul descărcat: " and its text.
[[nodiscard]] Result<> map_finalize_download_error(std::optional<int> errno_value);

void remove_file_quietly(const std::string& path);

// The free-name numbering of the local copies ("clip (2).mov"), shortened to the file system's
// limit on a name's length, the extension and the number kept.
[[nodiscard]] std::string numbered_name(const std::string& name, unsigned number, long name_limit);
// The `number`th name to try for a file delivered as `destination`: the path itself for 1 (unless
// its name has a temporary file's form), then the numbered names beside it.
[[nodiscard]] std::string delivery_path(const std::string& destination, unsigned number);

// Gives the finished temporary file of `place`, open at `file`, the first free name from its number on (see
// delivery_path): a download never replaces a file, a folder or a link that took the name
// meanwhile, and it is the file written and checked that takes the name, never whatever stands
// under its temporary name by then. The path it took; nothing when the file written is no longer
// under its temporary name (somebody replaced it there): the download is made again. A failure
// is worded by map_finalize_download_error.
[[nodiscard]] Result<std::optional<std::string>> move_to_free_name(const DownloadPlace& place, int file,
                                                                   const std::string& destination,
                                                                   const fileio::DeliverySeams& seams = {});

// Creates the folders above `path` that are missing, through no link of another user's (see
// fileio/destination_folders.hpp); a failure reads `context` and the system's text.
[[nodiscard]] Result<> create_parent_folders(const std::string& path, std::string_view context);

}  // namespace tarnel::drive
