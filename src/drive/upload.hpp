#pragma once
// Puts one local file into a Drive folder and proves that Drive stored exactly the bytes read:
// a resumable session, chunks of 16 MiB (32 MiB above 2 GiB) read and MD5-hashed on the
// blocking pool one chunk ahead of the network, a new session when one expires (twice at
// most), and the local MD5 and size compared with Drive's. A copy that does not match is
// deleted from Drive again. Progress counts a chunk's bytes as they are read while the network
// waits for them (a slow card), and as they are sent otherwise, each byte once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drive/chunk_upload.hpp"
#include "drive/drive_client.hpp"
#include "fileio/hasher.hpp"
#include "jobs/progress.hpp"
#include "platform/runtime.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace tarnel::drive {

struct UploadResult {
    std::string local_md5;   // 32 lower-case hex digits
    std::string drive_md5;   // as Drive sent it
    std::uint64_t size = 0;
};

// 16 MiB up to and including 2 GiB, else 32 MiB.
[[nodiscard]] std::uint64_t upload_chunk_size(std::uint64_t total);
// By the extension of `name` ("application/octet-stream" when unknown).
[[nodiscard]] std::string_view upload_mime_type(std::string_view name);

// The blocking pool runs the reads; `job` carries the batch's cancel flag and pause state. A source
// below `volumes_root` (a card's) is read through no link at all.
[[nodiscard]] Result<UploadResult> upload_file_to_drive(platform::Runtime& runtime, const DriveClient& client,
                                                        const std::string& instance_id,
                                                        const std::string& source_path,
                                                        const std::filesystem::path& volumes_root,
                                                        const std::string& folder_id, const std::string& name,
                                                        const jobs::JobProgressReporter& job,
                                                        const jobs::ProgressCallback& progress);

// Opens a session for `total` bytes and returns its address.
[[nodiscard]] Result<std::string> start_upload_session(const DriveClient& client, const std::string& instance_id,
                                                       const Json& metadata, std::string_view mime_type,
                                                       std::uint64_t total,
                                                       const jobs::JobProgressReporter* job);

// Failures are logged, never returned: the caller has already failed for a better reason.
void delete_drive_file(const DriveClient& client, const std::string& instance_id, const std::string& file_id);

// What a chunk read takes and gives back; it belongs to one side of the upload at a time.
struct SourceReader {
    platform::UniqueFd file;
    fileio::FileHasher hasher{fileio::HashAlgorithm::Md5};
    std::uint64_t remaining = 0;
    std::uint64_t chunk_size = 0;
};
struct ChunkRead {
    SourceReader reader;
    std::expected<SharedChunk, std::string> chunk;   // the I/O error's text on failure
};
// Fills the next chunk completely (a file that ended early is an error) and hashes it. The bytes
// of the chunk read so far are kept in `read_so_far`, when given, as the reads come in.
[[nodiscard]] ChunkRead read_source_chunk_blocking(SourceReader reader, std::atomic<std::uint64_t>* read_so_far = nullptr);

}  // namespace tarnel::drive
