/*
 * Answers the history commands from the database: it reads batch or job records, turns each into a
 * JSON object and returns them as an array, or passes the database error on. Each command needs
 * the open database from the app's state and keeps no state of its own. The two record converters
 * are also declared in the header, so other code can produce the same objects.
 */
#include "commands/history.hpp"

#include "app/args.hpp"
#include "db/database.hpp"
#include "util/path_text.hpp"

namespace tarnel::commands {

namespace {

// An empty text that is present stays an empty string; only an absent one becomes null.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The record type picks the matching to_json overload, so one template serves both batches and
// jobs. No records give an empty array, never null, and a failed read passes its error through
// unchanged.
template <typename Record>
Result<Json> as_array(Result<std::vector<Record>> records) {
    if (!records) return fail(records.error());
    Json array = Json::array();
    for (const auto& record : *records) array.push_back(to_json(record));
    return array;
}

}  // namespace

Json to_json(const db::TransferBatch& b) {
    Json json;
    json["id"] = b.id;
    json["name"] = b.name;
    json["sourceVolume"] = optional_json(b.source_volume);
    // The status goes out as the text that db::status_text gives, not as the enum's number; jobs
    // do the same.
    json["status"] = db::status_text(b.status);
    json["totalFiles"] = b.total_files;
    json["totalBytes"] = b.total_bytes;
    json["createdAt"] = b.created_at;
    json["completedAt"] = optional_json(b.completed_at);
    return json;
}

Json to_json(const db::TransferJob& j) {
    Json json;
    json["id"] = j.id;
    json["batchId"] = j.batch_id;
    json["fileName"] = j.file_name;
    json["mediaType"] = j.media_type;
    // The paths in the form the pages send back (a retry, a reveal): a name that is not UTF-8
    // keeps its bytes.
    json["sourcePath"] = util::path_to_text(j.source_path);
    json["destinationType"] = j.destination_type;
    json["destinationPath"] = util::path_to_text(j.destination_path);
    json["cloudInstanceId"] = optional_json(j.cloud_instance_id);
    json["fileSize"] = j.file_size;
    json["bytesTransferred"] = j.bytes_transferred;
    json["status"] = db::status_text(j.status);
    json["hashAlgorithm"] = j.hash_algorithm;
    json["sourceHash"] = optional_json(j.source_hash);
    json["destinationHash"] = optional_json(j.destination_hash);
    json["errorMessage"] = optional_json(j.error_message);
    json["updatedAt"] = j.updated_at;
    json["cloudFolderId"] = optional_json(j.cloud_folder_id);
    return json;
}

app::CommandOutcome cmd_get_transfer_batches(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(db, app::required_state(call, app.state.db, "db"));
    return app::answer(as_array(db->get_transfer_batches()));
}

// Both filters are optional and go to the database as they came, absent ones included. They are
// read before the database is asked for, so a malformed argument is reported first.
app::CommandOutcome cmd_get_transfer_jobs(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(batch_id, app::optional_arg<std::string>(call, "batchId"));
    TARNEL_ARG(job_ids, app::optional_arg<std::vector<std::string>>(call, "jobIds"));
    TARNEL_ARG(db, app::required_state(call, app.state.db, "db"));
    return app::answer(as_array(db->get_transfer_jobs(batch_id, job_ids)));
}

app::CommandOutcome cmd_get_transfer_history_state(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(db, app::required_state(call, app.state.db, "db"));
    // Answers directly instead of through app::answer, since there is no Result to unwrap here:
    // the value is a reason or nothing, and nothing becomes null.
    return optional_json(db->history_unsaved());
}

app::CommandOutcome cmd_clear_all_transfers(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(db, app::required_state(call, app.state.db, "db"));
    return app::answer(db->clear_all_transfers());
}

}  // namespace tarnel::commands
