#include "drive/upload.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <future>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "drive/job_hooks.hpp"
#include "drive/request_policy.hpp"
#include "fileio/file_io.hpp"
#include "fileio/link_free_path.hpp"
#include "util/decimal.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"

namespace tarnel::drive {

namespace {

constexpr std::uint64_t kSmallChunk = 16ull * 1024 * 1024;
constexpr std::uint64_t kLargeChunk = 32ull * 1024 * 1024;
constexpr std::uint64_t kLargeFile = 2ull * 1024 * 1024 * 1024;
constexpr std::uint32_t kMaxRestarts = 2;
constexpr int kChecksumPolls = 5;
constexpr const char* kEmptyFileLabel = "Eroare upload fișier gol";

struct SessionExpired {};
using AttemptResult = std::variant<UploadResult, SessionExpired, AppError>;

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The metadata with its keys in sorted order, as Drive's own clients send it.
Json session_metadata(std::string_view mime_type, const std::string& name, const std::string& folder_id) {
    Json metadata = Json::object();
    metadata["mimeType"] = mime_type;
    metadata["name"] = name;
    metadata["parents"] = Json::array({folder_id});
    return metadata;
}

std::string io_text(int error) { return os_error_text(error); }

// Drive's checksum of the stored file: from the finishing reply, else from the file's metadata
// (Drive may compute it a moment later).
Result<std::string> drive_checksum(const DriveClient& client, const std::string& instance_id,
                                   const UploadedFile& uploaded, std::uint64_t total, const std::string& local) {
    if (uploaded.md5_checksum) return *uploaded.md5_checksum;
    if (auto valid = validate_drive_id(uploaded.id); !valid) return fail(valid.error());
    for (int poll = 0; poll < kChecksumPolls; ++poll) {
        auto reply = send_drive_request(client, instance_id, "Verificare MD5 Drive", nullptr, [&](const std::string&) {
            return util::HttpRequest{
                .url = client.endpoints.api_base + "/drive/v3/files/" + uploaded.id,
                .query = {{"fields", "md5Checksum,size"}, {"supportsAllDrives", "true"}},
            };
        });
        if (!reply) return fail(reply.error());
        std::optional<std::string> id, md5, size;
        auto json = util::parse_strict_json(reply->body);
        std::optional<std::string> failed;
        if (!json) failed = json.error();
        else if (auto record = util::JsonRecord::read(*json, "struct DriveFileMetadata", {"id", "md5Checksum", "size"});
                 !record)
            failed = record.error();
        else
            failed = record->fill({}, {{"id", &id}, {"md5Checksum", &md5}, {"size", &size}});
        if (failed) return fail_runtime("Eroare parsare metadata Drive: " + *failed);
        if (md5) return *md5;
        if (total == 0) return local;
        client.services.sleeper->sleep_for(std::chrono::milliseconds(800) * (poll + 1));
    }
    return fail_runtime("Drive nu a returnat md5Checksum; integritatea nu poate fi verificată.");
}

// The size Drive reports must be the size read, and the checksums equal in any letter case.
Result<std::string> verify_upload(const DriveClient& client, const std::string& instance_id,
                                  const UploadedFile& uploaded, std::uint64_t total, std::string local) {
    auto drive = drive_checksum(client, instance_id, uploaded, total, local);
    if (!drive) return fail(drive.error());
    const auto stored_size = uploaded.size ? util::parse_unsigned_decimal(*uploaded.size) : std::nullopt;
    const bool size_differs = stored_size && *stored_size != total;
    if (size_differs || lower_ascii(local) != lower_ascii(*drive)) {
        delete_drive_file(client, instance_id, uploaded.id);
        return fail_runtime("Verificare upload eșuată: MD5 local=" + local + ", Drive=" + *drive +
                            ". Copia coruptă a fost ștearsă.");
    }
    return std::move(*drive);
}

// Size and modification time of the open source against those it had when the upload began.
std::optional<AppError> source_changed(int fd, const struct stat& before) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return AppError::runtime("Fișierul sursă nu poate fi citit: " + io_text(errno));
    if (now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        return std::nullopt;
    return AppError::runtime(fmt::format(
        "Fișierul sursă s-a modificat în timpul upload-ului ({} octeți la început, {} acum); copia din Drive a fost "
        "ștearsă",
        before.st_size, now.st_size));
}

Result<UploadedFile> upload_empty_file(const DriveClient& client, const std::string& session_uri) {
    auto reply = client.http->send(util::HttpRequest{
        .method = "PUT",
        .url = session_uri,
        .body_stream = [] { return std::expected<std::string_view, std::string>(std::string_view{}); },
        .body_stream_length = 0,
        .max_body = kMaxDriveAnswer,
    });
    if (!reply && reply.error().kind == util::HttpError::Kind::TooLarge)
        return fail(answer_too_large(kEmptyFileLabel, kMaxDriveAnswer));
    if (!reply) return fail_runtime(fmt::format("{}: {}", kEmptyFileLabel, reply.error().text));
    if (reply->status < 200 || reply->status > 299)
        return fail(drive_api_error(client, kEmptyFileLabel, reply->status, reply->body));
    auto uploaded = read_uploaded_file(reply->body);
    if (!uploaded) return fail_runtime("Eroare parsare răspuns upload: " + uploaded.error());
    return std::move(*uploaded);
}

// A chunk being read on the blocking pool, and how much of it has come from the source so far.
struct PendingRead {
    std::future<ChunkRead> chunk;
    std::shared_ptr<std::atomic<std::uint64_t>> read_so_far;
};

PendingRead read_ahead(platform::Runtime& runtime, SourceReader reader) {
    auto read_so_far = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto chunk = runtime.spawn_blocking([reader = std::move(reader), read_so_far]() mutable {
        return read_source_chunk_blocking(std::move(reader), read_so_far.get());
    });
    return {std::move(chunk), std::move(read_so_far)};
}

// Waits for the chunk being read and tells, as they come, the bytes read while it waits: from a
// slow card a chunk takes long to read, and the upload would otherwise show no progress for all
// that time and then the whole chunk at once. Answers the bytes told.
std::uint64_t wait_telling_reads(const PendingRead& pending, const jobs::ProgressCallback& progress) {
    const std::uint64_t before = pending.read_so_far->load();
    std::uint64_t told = 0;
    while (pending.chunk.wait_for(jobs::kProgressEventInterval) == std::future_status::timeout) {
        // In slices, as the sends count theirs.
        for (const std::uint64_t read = pending.read_so_far->load() - before; told < read;) {
            const std::uint64_t slice = std::min<std::uint64_t>(kUploadSlice, read - told);
            progress(static_cast<std::int64_t>(slice));
            told += slice;
        }
    }
    return told;
}

// The progress of a chunk's sends once its read has told `told` of its `size` bytes: the sends
// count the rest, spread over the whole send, so that a send the network takes seconds over
// keeps moving too, and the chunk ends counted once. A failed attempt takes back what its sends
// had counted, never what the read told. Runs on the sending thread only.
jobs::ProgressCallback beyond_told(const jobs::ProgressCallback& progress, std::uint64_t told, std::uint64_t size) {
    if (told == 0 || size == 0) return progress;
    struct Counts {
        std::int64_t sent = 0;
        std::int64_t shown = 0;
    };
    auto counts = std::make_shared<Counts>();
    const auto rest = static_cast<std::int64_t>(size - told);
    const auto whole = static_cast<std::int64_t>(size);
    return [&progress, rest, whole, counts](std::int64_t delta) {
        counts->sent += delta;
        const std::int64_t shown = std::clamp<std::int64_t>(counts->sent, 0, whole) * rest / whole;
        if (shown != counts->shown) progress(shown - counts->shown);
        counts->shown = shown;
    };
}

// Sends the file's chunks, one read ahead of the one being sent; Drive's finishing reply and
// the reader whose hasher has seen the whole file.
struct Sent {
    UploadedFile uploaded;
    SourceReader reader;
};
std::variant<Sent, SessionExpired, AppError> send_chunks(platform::Runtime& runtime, const DriveClient& client,
                                                         const std::string& instance_id,
                                                         const std::string& session_uri, SourceReader reader,
                                                         std::uint64_t total, const jobs::JobProgressReporter& job,
                                                         const jobs::ProgressCallback& progress) {
    PendingRead pending = read_ahead(runtime, std::move(reader));
    std::optional<SourceReader> reader_back;
    std::optional<UploadedFile> uploaded;
    std::uint64_t offset = 0;
    std::uint64_t chunk_start = 0;
    while (offset < total && pending.chunk.valid()) {
        ChunkRead read;
        std::uint64_t told = 0;
        try {
            told = wait_telling_reads(pending, progress);
            read = pending.chunk.get();
        } catch (const std::exception& e) {
            return AppError::runtime(std::string("Citirea sursei a eșuat: ") + e.what());
        }
        if (!read.chunk)
            return AppError::runtime("Eroare citire fișier sursă (modificat în timpul upload-ului?): " + read.chunk.error());
        SharedChunk chunk = std::move(*read.chunk);
        if (read.reader.remaining > 0) pending = read_ahead(runtime, std::move(read.reader));
        else reader_back = std::move(read.reader);

        // Drive confirms whole chunks; holding more than was sent would put the next chunk at
        // the wrong place in the file.
        if (offset != chunk_start)
            return AppError::runtime(fmt::format("Drive a confirmat {} octeți, mai mult decât s-a trimis ({})", offset,
                                                 chunk_start));
        ChunkOutcome outcome = upload_chunk(client, session_uri, chunk, chunk_start, total, job,
                                             beyond_told(progress, told, chunk->size));
        chunk_start += chunk->size;
        if (auto* next = std::get_if<ChunkNext>(&outcome)) {
            offset = next->confirmed;
        } else if (auto* done = std::get_if<UploadedFile>(&outcome)) {
            uploaded = std::move(*done);
            offset = total;
        } else if (std::holds_alternative<ChunkExpired>(outcome)) {
            return SessionExpired{};
        } else {
            return std::move(std::get<AppError>(outcome));
        }
    }
    if (!reader_back) {
        // The file Drive made of the bytes it had is a fragment under the source's name.
        if (uploaded) delete_drive_file(client, instance_id, uploaded->id);
        return AppError::runtime("Drive a închis sesiunea de upload prematur");
    }
    if (!uploaded) return AppError::runtime("Drive nu a confirmat finalizarea upload-ului");
    return Sent{std::move(*uploaded), std::move(*reader_back)};
}

AttemptResult upload_attempt(platform::Runtime& runtime, const DriveClient& client, const std::string& instance_id,
                             const std::string& source_path, const std::filesystem::path& volumes_root,
                             const std::string& folder_id, const std::string& name,
                             const jobs::JobProgressReporter& job, const jobs::ProgressCallback& progress) {
    if (!jobs::wait_while_paused(job, *client.services.sleeper)) return AppError::runtime(kCloudCancelled);
    struct stat info {};
    if (::stat(source_path.c_str(), &info) != 0)
        return AppError::runtime("Fișierul sursă nu poate fi citit: " + io_text(errno));
    // Only the card's own file: no link on the way below the card, which may lead anywhere.
    auto opened = fileio::open_source_path(source_path, O_RDONLY, volumes_root);
    if (!opened && opened.error() == ELOOP)
        return AppError::runtime("Deschidere fișier sursă eșuată: " + fileio::link_refusal_text(source_path, volumes_root));
    if (!opened) return AppError::runtime("Deschidere fișier sursă eșuată: " + io_text(opened.error()));
    platform::UniqueFd file = std::move(*opened);
    // The file opened is the one measured, whatever the path pointed to a moment before.
    if (::fstat(file.get(), &info) != 0) return AppError::runtime("Fișierul sursă nu poate fi citit: " + io_text(errno));
    const std::uint64_t total = static_cast<std::uint64_t>(info.st_size);

    const std::string_view mime_type = upload_mime_type(name);
    auto session_uri =
        start_upload_session(client, instance_id, session_metadata(mime_type, name, folder_id), mime_type, total, &job);
    if (!session_uri) return std::move(session_uri.error());

    SourceReader reader{std::move(file), fileio::FileHasher(fileio::HashAlgorithm::Md5), total,
                        upload_chunk_size(total)};
    UploadedFile uploaded;
    if (total == 0) {
        auto sent = upload_empty_file(client, *session_uri);
        if (!sent) return std::move(sent.error());
        uploaded = std::move(*sent);
    } else {
        auto sent = send_chunks(runtime, client, instance_id, *session_uri, std::move(reader), total, job, progress);
        if (std::holds_alternative<SessionExpired>(sent)) return SessionExpired{};
        if (auto* error = std::get_if<AppError>(&sent)) return std::move(*error);
        auto& whole = std::get<Sent>(sent);
        uploaded = std::move(whole.uploaded);
        reader = std::move(whole.reader);
    }
    // The bytes read are the first `total` of the file; a file that grew or was rewritten
    // meanwhile is not what was sent, however well Drive stored it.
    if (auto changed = source_changed(reader.file.get(), info)) {
        delete_drive_file(client, instance_id, uploaded.id);
        return std::move(*changed);
    }
    std::string local = std::move(reader.hasher).finalize_hex();
    auto drive = verify_upload(client, instance_id, uploaded, total, local);
    if (!drive) return std::move(drive.error());
    return UploadResult{std::move(local), std::move(*drive), total};
}

}  // namespace

std::uint64_t upload_chunk_size(std::uint64_t total) { return total <= kLargeFile ? kSmallChunk : kLargeChunk; }

std::string_view upload_mime_type(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string extension = lower_ascii(dot == std::string_view::npos ? name : name.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"mp4", "video/mp4"},          {"m4v", "video/mp4"},         {"mov", "video/quicktime"},
        {"mxf", "application/mxf"},    {"mkv", "video/x-matroska"},  {"avi", "video/x-msvideo"},
        {"jpg", "image/jpeg"},         {"jpeg", "image/jpeg"},       {"png", "image/png"},
        {"heic", "image/heic"},        {"dng", "image/x-adobe-dng"}, {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},         {"aac", "audio/aac"},         {"m4a", "audio/mp4"},
        {"flac", "audio/flac"},        {"pdf", "application/pdf"},   {"zip", "application/zip"},
    };
    for (const auto& [ext, type] : kTypes)
        if (ext == extension) return type;
    return "application/octet-stream";
}

Result<std::string> start_upload_session(const DriveClient& client, const std::string& instance_id,
                                         const Json& metadata, std::string_view mime_type, std::uint64_t total,
                                         const jobs::JobProgressReporter* job) {
    const std::optional<JobHooks> hooks = job ? std::optional(job_hooks(*job)) : std::nullopt;
    // A name that is not valid UTF-8 is sent with replacement characters rather than refused.
    const std::string body = metadata.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto reply = send_drive_request(
        client, instance_id, "Inițiere upload Google Drive", hooks ? &*hooks : nullptr, [&](const std::string&) {
            return util::HttpRequest{
                .method = "POST",
                .url = client.endpoints.api_base + "/upload/drive/v3/files",
                .query = {{"uploadType", "resumable"}, {"supportsAllDrives", "true"}, {"fields", "id,md5Checksum,size"}},
                .headers = {{"X-Upload-Content-Type", std::string(mime_type)},
                            {"X-Upload-Content-Length", std::to_string(total)},
                            {"Content-Type", "application/json"}},
                .body = body,
                .abort_when = hooks ? hooks->is_cancelled : std::function<bool()>{},
            };
        });
    // A cancel that stopped the request, its back-off or its wait for the network is the
    // upload's cancel, not a failure of the connection.
    if (!reply && hooks && hooks->is_cancelled()) return fail_runtime(kCloudCancelled);
    if (!reply) return fail(reply.error());
    const auto location = reply->header("location");
    if (!location || location->empty() || !is_visible_ascii(*location))
        return fail_runtime("Google Drive nu a returnat URI-ul sesiunii de upload");
    return *location;
}

void delete_drive_file(const DriveClient& client, const std::string& instance_id, const std::string& file_id) {
    if (!validate_drive_id(file_id)) return;
    auto deleted = send_drive_request(client, instance_id, "Ștergere copie coruptă", nullptr, [&](const std::string&) {
        return util::HttpRequest{
            .method = "DELETE",
            .url = client.endpoints.api_base + "/drive/v3/files/" + file_id,
            .query = {{"supportsAllDrives", "true"}},
        };
    });
    if (!deleted)
        log::warn(kLogTarget, "Nu s-a putut șterge fișierul corupt {}: {}", file_id, deleted.error().display());
}

ChunkRead read_source_chunk_blocking(SourceReader reader, std::atomic<std::uint64_t>* read_so_far) {
    const std::size_t n = static_cast<std::size_t>(std::min(reader.chunk_size, reader.remaining));
    std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(n);
    auto bytes = std::make_shared<ChunkBytes>();
    bytes->data = buffer;
    bytes->size = n;
    std::size_t filled = 0;
    // A slice at a time, so that the bytes read so far can be told while a slow card reads.
    while (filled < n) {
        const std::size_t want = std::min(kUploadSlice, n - filled);
        auto got = fileio::read_some(reader.file.get(), std::as_writable_bytes(std::span(buffer.get() + filled, want)));
        if (!got) return {std::move(reader), std::unexpected(io_text(got.error()))};
        if (*got == 0) return {std::move(reader), std::unexpected(std::string("failed to fill whole buffer"))};
        filled += *got;
        if (read_so_far) read_so_far->store(filled);
    }
    reader.hasher.update(bytes->view());
    reader.remaining -= n;
    return {std::move(reader), SharedChunk(std::move(bytes))};
}

Result<UploadResult> upload_file_to_drive(platform::Runtime& runtime, const DriveClient& client,
                                          const std::string& instance_id, const std::string& source_path,
                                          const std::filesystem::path& volumes_root,
                                          const std::string& folder_id, const std::string& name,
                                          const jobs::JobProgressReporter& job,
                                          const jobs::ProgressCallback& progress) {
    if (auto valid = validate_drive_id(folder_id); !valid) return fail(valid.error());
    std::uint32_t restarts = 0;
    while (true) {
        // Net bytes this attempt reported, so a failed attempt gives all of them back.
        std::atomic<std::int64_t> sent_total{0};
        const jobs::ProgressCallback counted = [&](std::int64_t delta) {
            sent_total.fetch_add(delta);
            progress(delta);
        };
        AttemptResult result = upload_attempt(runtime, client, instance_id, source_path, volumes_root, folder_id, name, job, counted);
        if (auto* done = std::get_if<UploadResult>(&result)) return std::move(*done);
        if (const std::int64_t n = sent_total.load(); n != 0) progress(-n);
        if (auto* error = std::get_if<AppError>(&result)) return fail(std::move(*error));
        if (restarts >= kMaxRestarts) return fail_runtime("Sesiunea de upload Google Drive a expirat în mod repetat.");
        ++restarts;
        log::warn(kLogTarget, "Sesiunea de upload a expirat pentru {}; reiau", name);
    }
}

}  // namespace tarnel::drive
