/*
 * Sends the speed test's own Drive requests. The ping and the deletion go through
 * send_drive_request with no job, so their only way to be ended early is the caller's stop
 * function. The test upload opens a session, then sends chunks cut from one buffer until Drive
 * reports a file, and the times around that loop are what the caller measures. A file that does
 * not hold the requested size is handed to the deletion before the upload fails.
 */
#include "drive/speed_probes.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "drive/request_policy.hpp"
#include "drive/upload.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"

namespace tarnel::drive {

namespace {
constexpr std::string_view kTestMime = "application/octet-stream";
constexpr std::string_view kDeleteTestLabel = "Ștergere fișier de test";
}

bool delete_test_file(const DriveClient& client, const std::string& instance_id, const std::string& file_id,
                      const std::function<bool()>& stop) {
    // The id is joined to the URL path as it stands, so a malformed one must be turned away before
    // the request is built.
    if (!validate_drive_id(file_id)) return false;
    auto deleted = send_drive_request(client, instance_id, kDeleteTestLabel, nullptr, [&](const std::string&) {
        return util::HttpRequest{
            .method = "DELETE",
            .url = client.endpoints.api_base + "/drive/v3/files/" + file_id,
            .query = {{"supportsAllDrives", "true"}},
            .abort_when = stop,
        };
    }, {}, stop);
    // A deletion ended by the caller's stop is expected and leaves no warning.
    if (!deleted && !(stop && stop()))
        log::warn(kLogTarget, "Nu s-a putut șterge fișierul de test {}: {}", file_id, deleted.error().display());
    return deleted.has_value();
}

Result<util::HttpResponse> ping_drive(const DriveClient& client, const std::string& instance_id,
                                      std::string_view label, const std::string& url, std::function<bool()> stop) {
    return send_drive_request(client, instance_id, label, nullptr, [&](const std::string&) {
        return util::HttpRequest{.url = url, .query = {{"fields", "kind"}}, .abort_when = stop};
    }, {}, stop);
}

Result<TestUpload> upload_test_file(const DriveClient& client, const std::string& instance_id,
                                    const std::string& name, const SharedChunk& data,
                                    const jobs::JobProgressReporter& job,
                                    const jobs::ProgressCallback& progress, std::uint64_t size) {
    // An empty buffer would give chunks of length 0, and the offset could not move forward.
    if (size == 0 || !data || data->size == 0) return fail_runtime("Dimensiune test invalidă");
    Json metadata = Json::object();
    metadata["mimeType"] = kTestMime;
    metadata["name"] = name;
    auto session = start_upload_session(client, instance_id, metadata, kTestMime, size, &job);
    if (!session) return fail(session.error());

    // Taken after the session is opened, so that request does not count towards the measured time.
    TestUpload upload{.started = client.services.clock->now()};
    std::uint64_t offset = 0;
    while (true) {
        // Reached when Drive has confirmed all the bytes but still answered with "next" instead of
        // a file.
        if (offset >= size) return fail_runtime("Drive nu a confirmat finalizarea upload-ului de test");
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(data->size, size - offset));
        // With a 4 MiB buffer and a size of 10 MiB the chunks are 4, 4 and 2 MiB; only the last
        // needs a shorter view.
        const SharedChunk chunk = length == data->size ? data : std::make_shared<const ChunkBytes>(data->data, length);
        ChunkOutcome outcome = upload_chunk(client, *session, chunk, offset, size, job, progress);
        if (auto* next = std::get_if<ChunkNext>(&outcome)) {
            // The next chunk starts where Drive's confirmation ends, which need not be offset +
            // length.
            offset = next->confirmed;
        } else if (auto* done = std::get_if<UploadedFile>(&outcome)) {
            upload.finished = client.services.clock->now();
            // What Drive says it stored, else what was sent.
            std::uint64_t stored = offset + length;
            bool stored_other = false;
            if (done->size)
                if (const auto told = util::parse_unsigned_decimal(*done->size)) {
                    stored = *told;
                    stored_other = *told != size;
                }
            // Either sign is enough: with size 10, a file reported after bytes 4 to 8 fails, and
            // so does one sent whole that Drive says holds 9. Without a readable size from Drive,
            // only the sent count decides.
            if (offset + length < size || stored_other) {
                if (!job.cancel->is_raised())
                    (void)delete_test_file(client, instance_id, done->id, [&job] { return job.cancel->is_raised(); });
                return fail_runtime(fmt::format("Drive a încheiat upload-ul de test după {} din {} octeți",
                                                stored, size));
            }
            upload.file_id = std::move(done->id);
            upload.bytes = size;
            return upload;
        } else if (std::holds_alternative<ChunkExpired>(outcome)) {
            return fail_runtime("Sesiunea de upload a expirat în timpul testului");
        } else {
            return fail(std::move(std::get<AppError>(outcome)));
        }
    }
}

}  // namespace tarnel::drive
