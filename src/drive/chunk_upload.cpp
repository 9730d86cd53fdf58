#include "drive/chunk_upload.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "drive/job_hooks.hpp"
#include "drive/request_policy.hpp"
#include "util/decimal.hpp"
#include "util/json_record.hpp"

namespace tarnel::drive {

namespace {

constexpr std::uint32_t kChunkRetries = 5;   // attempt values up to 5 still retry: six retries
constexpr const char* kChunkLabel = "Eroare upload chunk Google Drive";

bool is_finished(std::uint16_t status) { return status == 200 || status == 201; }
bool is_gone(std::uint16_t status) { return status == 404 || status == 410; }

// The state of one call: where the chunk lies in the file and how far Drive has confirmed it.
struct ChunkSend {
    const DriveClient& client;
    const std::string& session_uri;
    const SharedChunk& chunk;
    const std::uint64_t chunk_start;
    const std::uint64_t end;
    const std::uint64_t total;
    const jobs::JobProgressReporter& job;
    const jobs::ProgressCallback& progress;
    std::uint64_t offset;
    std::uint32_t attempt = 0;
    std::uint32_t outage_waits = 0;

    void report(std::int64_t delta) const {
        if (delta != 0) progress(delta);
    }
    [[nodiscard]] std::int64_t from_offset(std::uint64_t confirmed) const {
        return static_cast<std::int64_t>(std::min(confirmed, end)) - static_cast<std::int64_t>(offset);
    }
    [[nodiscard]] bool cancelled() const { return job.cancel && job.cancel->is_raised(); }
};

// The body of one attempt: slices of the chunk from the attempt's offset, each counted as it
// is handed over. A cancel ends the stream with an error, so the PUT fails at once.
util::BodyStream body_stream(const ChunkSend& send, std::int64_t& sent) {
    return [&send, &sent, position = static_cast<std::size_t>(send.offset - send.chunk_start)]() mutable
           -> std::expected<std::string_view, std::string> {
        const std::string_view bytes = send.chunk->view();
        if (position >= bytes.size()) return std::string_view{};
        if (send.cancelled()) return std::unexpected(std::string("cancelled"));
        const std::string_view slice = bytes.substr(position, kUploadSlice);
        position += slice.size();
        sent += static_cast<std::int64_t>(slice.size());
        send.report(static_cast<std::int64_t>(slice.size()));
        return slice;
    };
}

ChunkOutcome cancelled(const ChunkSend& send) {
    abort_upload_session(send.client, send.session_uri);
    return AppError::runtime(kCloudCancelled);
}

// What a status query heard: the session's state, a refusal (a status that tells no state and
// that no retry changes), or nothing usable (no reply, an unreadable one, an overload).
enum class Heard { State, Refused, Nothing };

// After a failed attempt: asks the session how much it holds. Returns the call's outcome when
// the answer ends it; otherwise the chunk is sent again from `send.offset`.
// Without a time-out of its own the query ends when the job is cancelled, so a session that
// does not answer never holds a cancel.
std::optional<ChunkOutcome> query_session(ChunkSend& send,
                                          std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                          Heard* heard = nullptr) {
    const auto hear = [heard](Heard what) {
        if (heard) *heard = what;
    };
    hear(Heard::Nothing);
    auto reply = send.client.http->send(util::HttpRequest{
        .method = "PUT",
        .url = send.session_uri,
        .headers = {{"Content-Range", fmt::format("bytes */{}", send.total)}},
        .body_stream = [] { return std::expected<std::string_view, std::string>(std::string_view{}); },
        .body_stream_length = 0,
        .timeout = timeout,
        .max_body = kMaxDriveAnswer,
        .abort_when = timeout ? std::function<bool()>{} : std::function<bool()>([&send] { return send.cancelled(); }),
    });
    if (!reply) return std::nullopt;
    if (is_finished(reply->status)) {
        auto uploaded = read_uploaded_file(reply->body);
        if (!uploaded) return std::nullopt;
        hear(Heard::State);
        send.report(static_cast<std::int64_t>(send.end - send.offset));
        return std::move(*uploaded);
    }
    if (reply->status == 308) {
        hear(Heard::State);
        const std::uint64_t confirmed = parse_confirmed_offset(*reply);
        if (confirmed < send.chunk_start)
            return AppError::runtime(
                fmt::format("Drive a pierdut date anterioare (offset {} < {})", confirmed, send.chunk_start));
        send.report(send.from_offset(confirmed));
        if (confirmed >= send.end) return ChunkNext{confirmed};
        send.offset = confirmed;
        return std::nullopt;
    }
    if (is_gone(reply->status)) {
        hear(Heard::State);
        return ChunkExpired{};
    }
    // An overloaded session is asked again later; only a status that no retry changes refuses.
    hear(is_retryable_drive_status(reply->status, reply->body) ? Heard::Nothing : Heard::Refused);
    return std::nullopt;
}

// A cancel stopped an attempt. When its whole body had gone out, the reply that was not awaited
// may have completed the file: it is then answered as uploaded, so that the caller knows of it
// instead of leaving an unknown file on Drive. A Drive that does not answer gets two seconds.
ChunkOutcome cancelled_attempt(ChunkSend& send, bool body_out) {
    if (body_out) {
        auto ended = query_session(send, std::chrono::seconds(2));
        if (ended && std::holds_alternative<UploadedFile>(*ended)) return std::move(*ended);
    }
    return cancelled(send);
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::uint64_t parse_confirmed_offset(const util::HttpResponse& reply) {
    const auto range = reply.header("range");
    if (!range || !is_visible_ascii(*range)) return 0;
    std::string_view last = *range;
    if (const auto dash = last.rfind('-'); dash != std::string_view::npos) last.remove_prefix(dash + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    const auto held = util::parse_unsigned_decimal(last);
    if (!held || *held == UINT64_MAX) return 0;
    return *held + 1;
}

std::expected<UploadedFile, std::string> read_uploaded_file(std::string_view body) {
    auto json = util::parse_strict_json(body);
    if (!json) return std::unexpected(json.error());
    auto record = util::JsonRecord::read(*json, "struct UploadedFile", {"id", "md5Checksum", "size"});
    if (!record) return std::unexpected(record.error());
    UploadedFile file;
    if (auto failed = record->fill({{"id", &file.id}}, {{"md5Checksum", &file.md5_checksum}, {"size", &file.size}}))
        return std::unexpected(*failed);
    return file;
}

void abort_upload_session(const DriveClient& client, const std::string& session_uri) {
    // A cancel waits for this; a server that does not answer must not hold it (a session left
    // open only expires on Drive's side, it never becomes a file).
    (void)client.http->send(
        util::HttpRequest{.method = "DELETE", .url = session_uri, .timeout = std::chrono::seconds(1)});
}

ChunkOutcome upload_chunk(const DriveClient& client, const std::string& session_uri, const SharedChunk& chunk,
                          std::uint64_t chunk_start, std::uint64_t total, const jobs::JobProgressReporter& job,
                          const jobs::ProgressCallback& progress) {
    ChunkSend send{client, session_uri, chunk, chunk_start, chunk_start + chunk->size, total, job, progress,
                   chunk_start};
    const JobHooks hooks = job_hooks(job);
    const std::function<bool()> stop = [&send] { return send.cancelled(); };
    while (true) {
        if (!jobs::wait_while_paused(job, *client.services.sleeper)) return cancelled(send);

        // The stream runs inside send(), on this thread, so `sent` needs no atomic.
        std::int64_t sent = 0;
        auto reply = client.http->send(util::HttpRequest{
            .method = "PUT",
            .url = session_uri,
            .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", send.offset, send.end - 1, total)}},
            .body_stream = body_stream(send, sent),
            .body_stream_length = send.end - send.offset,
            .max_body = kMaxDriveAnswer,
            // The stream alone would not see a cancel while the connection stands still.
            .abort_when = [&send] { return send.cancelled(); },
        });

        if (!reply) {
            const bool body_out = static_cast<std::uint64_t>(sent) == send.end - send.offset;
            send.report(-sent);
            if (send.cancelled()) return cancelled_attempt(send, body_out);
            // An address that cannot be sent to fails the same way every time.
            if (reply.error().kind == util::HttpError::Kind::Build)
                return AppError::runtime(fmt::format("{}: {}", kChunkLabel, reply.error().text));
            if (reply.error().kind == util::HttpError::Kind::TooLarge) {
                abort_upload_session(client, session_uri);
                return answer_too_large(kChunkLabel, kMaxDriveAnswer);
            }
            const std::string gave_up = "Upload chunk eșuat, conexiunea nu a revenit: " + reply.error().text;
            if (send.attempt <= kChunkRetries) {
                if (!retry_backoff_unless(client, ++send.attempt, stop)) return cancelled(send);
            } else {
                if (send.outage_waits >= kMaxOutageWaits) return AppError::runtime(gave_up);
                if (!wait_for_connectivity(client, hooks))
                    return send.cancelled() ? cancelled(send) : ChunkOutcome(AppError::runtime(gave_up));
                ++send.outage_waits;
                send.attempt = 0;
            }
            if (auto ended = query_session(send)) return std::move(*ended);
            continue;
        }

        const std::uint16_t status = reply->status;
        if (is_finished(status)) {
            auto uploaded = read_uploaded_file(reply->body);
            if (!uploaded) return AppError::runtime("Eroare parsare răspuns upload: " + uploaded.error());
            return std::move(*uploaded);
        }
        if (status == 308) {
            const std::uint64_t confirmed = parse_confirmed_offset(*reply);
            if (confirmed < chunk_start) {
                send.report(-sent);
                return AppError::runtime(fmt::format("Drive a confirmat doar {} octeți, sub începutul chunk-ului ({})",
                                                     confirmed, chunk_start));
            }
            send.report(send.from_offset(confirmed) - sent);
            if (confirmed >= send.end) return ChunkNext{confirmed};
            if (send.attempt > kChunkRetries)
                return AppError::runtime("Drive acceptă chunk-ul doar parțial în mod repetat");
            ++send.attempt;
            send.offset = confirmed;
            continue;
        }
        send.report(-sent);
        if (is_gone(status)) return ChunkExpired{};
        if (status == 401 && send.attempt <= kChunkRetries) {
            // Drive refuses a chunk now and then while its session stands; a new session would
            // send the whole file again. The session's own state decides (the chunk PUT carries no
            // token, so there is none to renew); only a query refused too ends the upload.
            ++send.attempt;
            Heard heard = Heard::Nothing;
            if (auto ended = query_session(send, std::nullopt, &heard)) return std::move(*ended);
            if (heard == Heard::Refused) return drive_api_error(client, kChunkLabel, status, reply->body);
            continue;
        }
        if (send.attempt <= kChunkRetries && is_retryable_drive_status(status, reply->body)) {
            if (!retry_backoff_unless(client, ++send.attempt, stop)) return cancelled(send);
            if (auto ended = query_session(send)) return std::move(*ended);
            continue;
        }
        return drive_api_error(client, kChunkLabel, status, reply->body);
    }
}

}  // namespace tarnel::drive
