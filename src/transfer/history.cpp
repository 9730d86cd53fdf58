/*
 * Lists the stored transfer batches and jobs as JSON for the app's commands, and clears both
 * tables. A listing runs inside the database's locked callback: it prepares one SELECT, binds its
 * values, steps through the rows into records that own their text, and only afterwards turns those
 * records into a JSON array. Columns are read by number, so the order of each SELECT list and the
 * indices in its row callback have to change together. The first error at any stage is passed up
 * in place of the list.
 */
#include "transfer/history.hpp"

#include "app/args.hpp"
#include "util/path_text.hpp"

namespace tarnel::transfer {

namespace {

// An absent value becomes an explicit null, so the key is present in the object either way.
Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Reads each column into its field, stopping at the first failure.
struct RowReader {
    // The reader looks at the statement's current row, so it serves one row only and must be done
    // before the next step.
    const db::Statement& row;
    std::string_view context;
    // Once set, the remaining reads of the row do nothing. A row callback can therefore list its
    // columns without checking each one, and the error kept is that of the first column that
    // failed.
    std::optional<AppError> error;

    void text(int column, std::string& field) {
        if (error) return;
        if (auto value = row.text(column, context)) field = std::move(*value);
        else error = value.error();
    }
    // A null column is a valid value here and leaves the field empty; only a failed read sets the
    // error.
    void optional_text(int column, std::optional<std::string>& field) {
        if (error) return;
        if (auto value = row.optional_text(column, context)) field = std::move(*value);
        else error = value.error();
    }
    void count(int column, std::uint64_t& field) {
        if (error) return;
        if (auto value = row.count(column, context)) field = *value;
        else error = value.error();
    }
};

// Steps through every row, reading each with `read_row(reader, record)`; the first failure
// ends the listing, so no partial list is answered.
template <typename Record, typename ReadRow>
Result<std::vector<Record>> collect_rows(db::Statement& statement, std::string_view context, ReadRow read_row) {
    // Takes a statement that is already bound and not yet stepped, and uses it up. No rows at all
    // gives an empty list, which is a success.
    std::vector<Record> records;
    while (true) {
        auto row = statement.step(context);
        // Two different checks: the step itself may have failed, or it may have worked and found
        // no further row, which ends the listing normally.
        if (!row) return fail(row.error());
        if (!*row) return records;
        Record record;
        RowReader reader{statement, context, {}};
        read_row(reader, record);
        // Checked before the record is stored, because after a failed column the record is only
        // partly filled.
        if (reader.error) return fail(*reader.error);
        records.push_back(std::move(record));
    }
}

// Columns count from 0, so id is 0 and cloud_folder_id is 16, as get_transfer_jobs reads them. A
// new column belongs at the end, or the indices after it shift. The text ends without a space, so
// each clause added to it starts with one.
constexpr std::string_view kJobColumns =
    "SELECT id, batch_id, file_name, media_type, source_path, destination_type, destination_path, "
    "cloud_instance_id, file_size, bytes_transferred, status, hash_algorithm, source_hash, destination_hash, "
    "error_message, CAST(updated_at AS TEXT), cloud_folder_id FROM transfer_jobs";

}  // namespace

Json to_json(const db::TransferBatch& b) {
    Json json;
    json["id"] = b.id;
    json["name"] = b.name;
    json["sourceVolume"] = optional_json(b.source_volume);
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

Result<std::vector<db::TransferBatch>> get_transfer_batches(db::Database& database) {
    return database.locked([](db::Connection& connection) -> Result<std::vector<db::TransferBatch>> {
        // Creation times have whole seconds: of batches started in one second, the one inserted
        // last is the newest.
        auto st = db::Statement::prepare(connection,
                                         "SELECT id, name, source_volume, status, total_files, total_bytes, "
                                         "CAST(created_at AS TEXT), CAST(completed_at AS TEXT) "
                                         "FROM transfer_batches ORDER BY created_at DESC, rowid DESC",
                                         "Eroare prepare get batches: ");
        if (!st) return fail(st.error());
        if (auto bound = st->bind_all("Eroare query batches: "); !bound) return fail(bound.error());
        return collect_rows<db::TransferBatch>(*st, "Eroare citire batch: ", [](RowReader& read, db::TransferBatch& b) {
            std::string status;
            read.text(0, b.id);
            read.text(1, b.name);
            read.optional_text(2, b.source_volume);
            read.text(3, status);
            read.count(4, b.total_files);
            read.count(5, b.total_bytes);
            read.text(6, b.created_at);
            // A completed_at that cannot be read as text reads as not completed.
            if (auto completed = read.row.optional_text(7, read.context)) b.completed_at = std::move(*completed);
            // Also runs when the status column could not be read, then on an empty text; the
            // result does not matter, since collect_rows drops that record.
            b.status = db::batch_status_from_text(status);
        });
    });
}

// Both filters are optional and combine. With both, the text ends in "WHERE batch_id = ?1 AND id
// IN (SELECT value FROM json_each(?2)) ORDER BY rowid ASC"; with neither, every job is listed. An
// empty id list is not the same as none: it binds "[]", which matches no job.
Result<std::vector<db::TransferJob>> get_transfer_jobs(db::Database& database,
                                                       const std::optional<std::string>& batch_id,
                                                       const std::optional<std::vector<std::string>>& job_ids) {
    return database.locked([&](db::Connection& connection) -> Result<std::vector<db::TransferJob>> {
        // The ids travel as one JSON text bound to ?2, so any number of them is one statement.
        std::string sql(kJobColumns);
        if (batch_id) sql += " WHERE batch_id = ?1";
        if (job_ids) sql += batch_id ? " AND" : " WHERE";
        // The parameters are numbered, so the ids stay at 2 even when no batch is given and ?1 is
        // not in the text. IN yields a job once however often its id is repeated, and the order of
        // the ids has no effect on the order of the answer.
        if (job_ids) sql += " id IN (SELECT value FROM json_each(?2))";
        // Jobs of one batch come in the order of their rowids; a listing across batches puts the
        // latest updated first.
        sql += batch_id ? " ORDER BY rowid ASC" : " ORDER BY updated_at DESC";
        auto st = db::Statement::prepare(connection, sql, "Eroare prepare get jobs: ");
        if (!st) return fail(st.error());
        if (batch_id)
            if (auto bound = st->bind(1, *batch_id, "Eroare query jobs: "); !bound) return fail(bound.error());
        if (job_ids)
            if (auto bound = st->bind(2, Json(*job_ids).dump(-1, ' ', false, Json::error_handler_t::replace), "Eroare query jobs: "); !bound) return fail(bound.error());
        return collect_rows<db::TransferJob>(*st, "Eroare citire job: ", [](RowReader& read, db::TransferJob& j) {
            std::string status;
            read.text(0, j.id);
            read.text(1, j.batch_id);
            read.text(2, j.file_name);
            read.text(3, j.media_type);
            read.text(4, j.source_path);
            read.text(5, j.destination_type);
            read.text(6, j.destination_path);
            read.optional_text(7, j.cloud_instance_id);
            read.count(8, j.file_size);
            read.count(9, j.bytes_transferred);
            read.text(10, status);
            read.text(11, j.hash_algorithm);
            read.optional_text(12, j.source_hash);
            read.optional_text(13, j.destination_hash);
            read.optional_text(14, j.error_message);
            read.text(15, j.updated_at);
            read.optional_text(16, j.cloud_folder_id);
            j.status = db::job_status_from_text(status);
        });
    });
}

Result<> clear_all_transfers(db::Database& database) {
    return database.locked([](db::Connection& connection) -> Result<> {
        // If the jobs cannot be deleted, the batches are not touched and that error is returned.
        if (auto jobs = connection.execute("DELETE FROM transfer_jobs", "Eroare stergere transfer_jobs: "); !jobs)
            return jobs;
        return connection.execute("DELETE FROM transfer_batches", "Eroare stergere transfer_batches: ");
    });
}

namespace {

// Bridges a listing to a command's answer: the record type picks the matching to_json, and an
// error passes through unchanged.
template <typename Record>
Result<Json> as_array(Result<std::vector<Record>> records) {
    if (!records) return fail(records.error());
    // Made an array from the start, so that an empty listing is answered as [] and not as null.
    Json array = Json::array();
    for (const auto& record : *records) array.push_back(to_json(record));
    return array;
}

}  // namespace

app::CommandOutcome cmd_get_transfer_batches(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(db, app::required_state(call, app.state.db, "db"));
    return app::answer(as_array(get_transfer_batches(*db)));
}

app::CommandOutcome cmd_get_transfer_jobs(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(batch_id, app::optional_arg<std::string>(call, "batchId"));
    TARNEL_ARG(job_ids, app::optional_arg<std::vector<std::string>>(call, "jobIds"));
    TARNEL_ARG(db, app::required_state(call, app.state.db, "db"));
    return app::answer(as_array(get_transfer_jobs(*db, batch_id, job_ids)));
}

app::CommandOutcome cmd_clear_all_transfers(app::App& app, const app::CommandContext& call) {
    TARNEL_ARG(db, app::required_state(call, app.state.db, "db"));
    return app::answer(clear_all_transfers(*db));
}

}  // namespace tarnel::transfer
