#pragma once
// One chunk of a resumable upload session, sent until Drive holds all of it: resends from the
// offset Drive confirms, retries transport failures and overload statuses, waits for the
// network when it is gone, and asks the session for its state after every failed attempt.
// Progress is counted per slice handed to the HTTP client and taken back for every failed
// attempt, so the job's bytes always end equal to what Drive confirmed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drive/drive_client.hpp"
#include "jobs/progress.hpp"
#include "util/error.hpp"

namespace tarnel::drive {

// Drive's description of a stored file, from the reply that finishes an upload.
struct UploadedFile {
    std::string id;
    std::optional<std::string> md5_checksum;
    std::optional<std::string> size;   // decimal text
};

// The bytes of one chunk, read once and shared by every resend without a copy. `data` may be
// a larger buffer that other chunks share too; the chunk is its first `size` bytes.
struct ChunkBytes {
    std::shared_ptr<const char[]> data;
    std::size_t size = 0;
    [[nodiscard]] std::string_view view() const { return {data.get(), size}; }
};
using SharedChunk = std::shared_ptr<const ChunkBytes>;

// Drive holds the whole chunk: `confirmed` bytes of the file, at least the chunk's end.
struct ChunkNext { std::uint64_t confirmed; };
// The session no longer exists (404 or 410); the caller starts a new one.
struct ChunkExpired {};
using ChunkOutcome = std::variant<ChunkNext, UploadedFile, ChunkExpired, AppError>;

inline constexpr std::size_t kUploadSlice = 256 * 1024;
inline constexpr const char* kCloudCancelled = "Transfer cloud anulat";

[[nodiscard]] ChunkOutcome upload_chunk(const DriveClient& client, const std::string& session_uri,
                                        const SharedChunk& chunk, std::uint64_t chunk_start, std::uint64_t total,
                                        const jobs::JobProgressReporter& job,
                                        const jobs::ProgressCallback& progress);

// DELETE on the session address, no token; whatever comes back is ignored.
void abort_upload_session(const DriveClient& client, const std::string& session_uri);

// What a 308's Range header says Drive holds: "bytes=0-N" gives N + 1; absent or unreadable 0.
[[nodiscard]] std::uint64_t parse_confirmed_offset(const util::HttpResponse& reply);

// The reply body as an UploadedFile; the reader's description when it is not one.
[[nodiscard]] std::expected<UploadedFile, std::string> read_uploaded_file(std::string_view body);

// Visible ASCII (tab and 0x20 to 0x7E) only: what a header value must be to be used.
[[nodiscard]] bool is_visible_ascii(std::string_view text);

}  // namespace tarnel::drive
