// The operations on the open database: one statement each, prepared for the call, bound by
// number and finalized before the lock is released; the few that write many rows write them in
// one transaction.
#include "db/database.hpp"

#include "db/timestamp.hpp"
#include "util/json.hpp"

namespace tarnel::db {

// Runs `write` under the lock and, when the database refuses it for lack of space, keeps the
// change in memory and returns success: gathered_rows_ or note_rows has taken it. `change` builds
// the same update as a RowChange, so a caller's two callables must describe the same columns. It
// is called only when there is something to record.
template <typename Change, typename Write>
Result<> Database::write_rows(Change change, Write write) {
    bool first_refusal = false;
    auto result = locked([&](Connection& c) -> Result<> {
        (void)c.take_refused_for_space();
        // The flag has just been taken and dropped, so a refusal left by an earlier statement is
        // not charged to this write.
        Result<> written = write(c);
        // Only a failed write asks for the flag. Any other failure, say a broken constraint,
        // leaves `refused` false and goes back to the caller as an error with nothing recorded.
        const bool refused = !written && c.take_refused_for_space();
        // The common case, a write made with nothing owed, copies nothing. A write of a gathered
        // run counts once its commit holds.
        const bool gathered = gathering_.load(std::memory_order_relaxed) == std::this_thread::get_id();
        // A successful write is recorded too while older changes are held, because an older value
        // could otherwise be laid over the newer row: after 100 bytes were refused and 200
        // written, a read could still show 100.
        if (refused || (written && (!unsaved_.empty() || !gathered_rows_.empty()))) {
            if (gathered) gathered_rows_.emplace_back(change(), refused);
            else first_refusal = note_rows(change(), refused);
        }
        return refused ? Result<>{} : written;
    });
    // Runs once locked has returned, so tell_unsaved is not called from inside the lock. A
    // gathered write leaves first_refusal false and tells nothing here.
    if (first_refusal) tell_unsaved();
    return result;
}

// Goes through locked and not write_rows, so a refusal for space reaches the caller as an error
// and nothing is held in memory. The same is true of insert_job and insert_jobs.
Result<> Database::insert_batch(const TransferBatch& b) {
    return locked([&](Connection& c) {
        return c.execute("INSERT INTO transfer_batches (id, name, source_volume, status, total_files, "
                         "total_bytes, created_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         "Eroare inserare batch: ", b.id, b.name, b.source_volume, status_text(b.status),
                         b.total_files, b.total_bytes, b.created_at, b.completed_at);
    });
}

namespace {

// run_insert_job binds these seventeen columns by position; a column added or moved here has to be
// added or moved there as well.
constexpr std::string_view kInsertJob =
    "INSERT INTO transfer_jobs ( id, batch_id, file_name, media_type, source_path, destination_type, "
    "destination_path, cloud_instance_id, file_size, bytes_transferred, status, hash_algorithm, "
    "source_hash, destination_hash, error_message, updated_at, cloud_folder_id ) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr std::string_view kInsertJobError = "Eroare inserare job: ";
// The status texts in these UPDATEs are spelled out by hand and have to match kJobTexts in
// records.cpp, where an unknown text reads back as QUEUED. The count goes to 0 so that a job
// started again does not begin with the bytes of its last run.
constexpr std::string_view kStartJob = "UPDATE transfer_jobs SET bytes_transferred = 0, status = 'COPYING', "
                                       "updated_at = CURRENT_TIMESTAMP WHERE id = ?1";
constexpr std::string_view kStartJobError = "Eroare actualizare progres job: ";
// error_message is cleared so that a job which failed once and then completed does not keep its
// old error.
constexpr std::string_view kCompleteJob = "UPDATE transfer_jobs SET bytes_transferred = ?1, status = 'COMPLETED', "
                                          "source_hash = ?2, destination_hash = ?3, error_message = NULL, "
                                          "updated_at = CURRENT_TIMESTAMP WHERE id = ?4";
constexpr std::string_view kCompleteJobError = "Eroare finalizare job: ";
constexpr std::string_view kFailJob = "UPDATE transfer_jobs SET status = 'FAILED', error_message = ?1, "
                                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?2";
constexpr std::string_view kFailJobError = "Eroare marcare job eșuat: ";

// Binds and runs a kInsertJob that is already prepared, which lets insert_jobs use one statement
// for many rows. Resetting it between rows is left to the caller.
Result<> run_insert_job(Statement& statement, const TransferJob& j) {
    if (auto bound = statement.bind_all(kInsertJobError, j.id, j.batch_id, j.file_name, j.media_type, j.source_path,
                                        j.destination_type, j.destination_path, j.cloud_instance_id, j.file_size,
                                        j.bytes_transferred, status_text(j.status), j.hash_algorithm, j.source_hash,
                                        j.destination_hash, j.error_message, j.updated_at, j.cloud_folder_id);
        !bound)
        return bound;
    return statement.run(kInsertJobError);
}

// Each commit of its own costs the file's locks and a write of the log: rows written together
// share one. `write` returns the first failure; the rows before it are kept all the same, as
// they would have been one statement at a time. Within a transaction already open (a gathered
// run of queued writes) they go into that one.
template <typename Write>
Result<> write_together(Connection& c, std::string_view context, Write write) {
    // SQLite refuses a BEGIN inside an open transaction. The rows join that transaction instead,
    // and they last only if whoever opened it commits.
    if (c.in_transaction()) return write();
    if (auto begun = c.execute("BEGIN IMMEDIATE", context); !begun) return begun;
    Result<> written = write();
    // COMMIT runs even when `write` failed. Of jobs A, B and C where B breaks a constraint, A is
    // committed, C is never tried and B's error is returned.
    if (auto committed = c.execute("COMMIT", context); !committed) {
        (void)c.execute("ROLLBACK", context);
        // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail,
        // hence the ROLLBACK above. Its result is dropped because SQLite may have rolled back by
        // itself, on a full disk for instance. In that case COMMIT fails only as a consequence, so
        // the write's own error is preferred.
        return written ? committed : written;
    }
    return written;
}

// The in-memory counterpart of an UPDATE on one job. The two _and_start methods append a second
// entry for the next job.
RowChange job_change(const std::string& id, JobColumns columns) {
    RowChange change;
    change.jobs.emplace_back(id, std::move(columns));
    return change;
}

// Has to name the columns that kCompleteJob sets, with the empty error_message standing for its
// NULL. If the two drift apart, a change held in memory shows other values than the same change
// written to the table.
JobColumns completed_columns(std::uint64_t bytes, const std::string& source_hash, const std::string& destination_hash) {
    return {.bytes_transferred = bytes, .status = JobStatus::Completed, .source_hash = source_hash,
            .destination_hash = destination_hash, .error_message = std::optional<std::string>()};
}

JobColumns failed_columns(const std::string& error_message) {
    return {.status = JobStatus::Failed, .error_message = std::optional<std::string>(error_message)};
}

// The zero is a value to write, not a default: kStartJob resets the count, and a held change has
// to do the same.
JobColumns started_columns() { return {.bytes_transferred = 0, .status = JobStatus::Copying}; }

RowChange batch_change(const std::string& id, BatchColumns columns) {
    RowChange change;
    change.batches.emplace_back(id, std::move(columns));
    return change;
}

}  // namespace

// Needs no explicit transaction, since SQLite applies a single INSERT whole or not at all.
Result<> Database::insert_job(const TransferJob& j) {
    return locked([&](Connection& c) -> Result<> {
        auto statement = Statement::prepare(c, kInsertJob, kInsertJobError);
        if (!statement) return fail(statement.error());
        return run_insert_job(*statement, j);
    });
}

Result<> Database::insert_jobs(const std::vector<TransferJob>& jobs) {
    // Returns before the lock is taken, so an empty list opens no transaction.
    if (jobs.empty()) return {};
    return locked([&](Connection& c) {
        return write_together(c, kInsertJobError, [&]() -> Result<> {
            // The statement lives inside this lambda and is therefore finalized before
            // write_together commits.
            auto statement = Statement::prepare(c, kInsertJob, kInsertJobError);
            if (!statement) return fail(statement.error());
            statement->bind_texts_in_place();   // `jobs` outlives every step
            for (const auto& job : jobs) {
                if (auto inserted = run_insert_job(*statement, job); !inserted) return inserted;
                // SQLite takes no new bindings on a statement that has been stepped and not yet
                // reset, so each row ends with a reset.
                statement->reset();
            }
            return {};
        });
    });
}

Result<> Database::update_job_progress(const std::string& job_id, std::uint64_t bytes, JobStatus status) {
    // Both lambdas capture the arguments by reference. That holds because write_rows calls them
    // before it returns; the other updates below rely on the same thing.
    const auto change = [&] { return job_change(job_id, {.bytes_transferred = bytes, .status = status}); };
    return write_rows(change, [&](Connection& c) {
        return c.execute("UPDATE transfer_jobs SET bytes_transferred = ?1, status = ?2, "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?3",
                         "Eroare actualizare progres job: ", bytes, status_text(status), job_id);
    });
}

Result<> Database::update_job_destination(const std::string& job_id, const std::string& destination_path,
                                          const std::optional<std::string>& file_name) {
    const auto change = [&] { return job_change(job_id, {.destination_path = destination_path, .file_name = file_name}); };
    return write_rows(change, [&](Connection& c) {
        // Without a file_name, ?3 is NULL and COALESCE keeps the stored name. Arguments follow the
        // parameter numbers and not their order in the text, so job_id comes second and file_name
        // third.
        return c.execute("UPDATE transfer_jobs SET destination_path = ?1, file_name = COALESCE(?3, file_name), "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                         "Eroare actualizare destinație job: ", destination_path, job_id, file_name);
    });
}

// An UPDATE that matches no row is no error in SQLite, so an unknown job_id is not reported, here
// or in the other updates.
Result<> Database::complete_job(const std::string& job_id, std::uint64_t bytes, const std::string& source_hash,
                                const std::string& destination_hash) {
    const auto change = [&] { return job_change(job_id, completed_columns(bytes, source_hash, destination_hash)); };
    return write_rows(change, [&](Connection& c) {
        return c.execute(kCompleteJob, kCompleteJobError, bytes, source_hash, destination_hash, job_id);
    });
}

// Leaves bytes_transferred and both hashes alone, so the row still shows the last progress written
// before the failure.
Result<> Database::fail_job(const std::string& job_id, const std::string& error_message) {
    const auto change = [&] { return job_change(job_id, failed_columns(error_message)); };
    return write_rows(change, [&](Connection& c) { return c.execute(kFailJob, kFailJobError, error_message, job_id); });
}

Result<> Database::complete_job_and_start(const std::string& job_id, std::uint64_t bytes,
                                          const std::string& source_hash, const std::string& destination_hash,
                                          const std::string& next_job_id) {
    // Names both jobs whichever statement is refused. If the first was in fact saved, holding it
    // as well only repeats what its row already says.
    const auto change = [&] {
        RowChange both = job_change(job_id, completed_columns(bytes, source_hash, destination_hash));
        both.jobs.emplace_back(next_job_id, started_columns());
        return both;
    };
    return write_rows(change, [&](Connection& c) {
        return write_together(c, kCompleteJobError, [&]() -> Result<> {
            // The next job is marked COPYING only after this one's completion was accepted. If the
            // start then fails, write_together still commits the completion and hands back the
            // start's error. Sharing one transaction spares the second commit.
            if (auto done = c.execute(kCompleteJob, kCompleteJobError, bytes, source_hash, destination_hash, job_id);
                !done)
                return done;
            return c.execute(kStartJob, kStartJobError, next_job_id);
        });
    });
}

// Pairs the statements as complete_job_and_start does: when storing the failure does not succeed,
// the next job's row is left untouched.
Result<> Database::fail_job_and_start(const std::string& job_id, const std::string& error_message,
                                      const std::string& next_job_id) {
    const auto change = [&] {
        RowChange both = job_change(job_id, failed_columns(error_message));
        both.jobs.emplace_back(next_job_id, started_columns());
        return both;
    };
    return write_rows(change, [&](Connection& c) {
        return write_together(c, kFailJobError, [&]() -> Result<> {
            if (auto failed = c.execute(kFailJob, kFailJobError, error_message, job_id); !failed) return failed;
            return c.execute(kStartJob, kStartJobError, next_job_id);
        });
    });
}

Result<> Database::update_batch_status(const std::string& batch_id, BatchStatus status) {
    // Only these two statuses stamp completed_at. Any other assigns the column to itself, so
    // InProgress gives "completed_at = completed_at" and a time already there stays.
    const bool ends = status == BatchStatus::Completed || status == BatchStatus::Failed;
    // Only fixed text is joined into the SQL; the status and the id are bound.
    const std::string sql = std::string("UPDATE transfer_batches SET status = ?1, completed_at = ") +
                            (ends ? "CURRENT_TIMESTAMP" : "completed_at") + " WHERE id = ?2";
    // A final status written again later keeps the time it was asked for.
    const auto change = [&] {
        // The nullopt matches the self-assignment in the SQL: the held change then carries no
        // completion time.
        return batch_change(batch_id, {.status = status, .completed_at = ends ? std::optional(now_timestamp_text())
                                                                               : std::nullopt});
    };
    return write_rows(change, [&](Connection& c) {
        return c.execute(sql, "Eroare actualizare batch: ", status_text(status), batch_id);
    });
}

// The condition sits in the UPDATE itself, so no other write can slip between the check and the
// change. Asking for PAUSED on a batch already COMPLETED matches no row and is a success that
// changes nothing. while_running carries the same condition along with a held change.
Result<> Database::update_running_batch_status(const std::string& batch_id, BatchStatus status) {
    const auto change = [&] { return batch_change(batch_id, {.status = status, .while_running = true}); };
    return write_rows(change, [&](Connection& c) {
        return c.execute("UPDATE transfer_batches SET status = ?1 "
                         "WHERE id = ?2 AND status IN ('IN_PROGRESS', 'PAUSED')",
                         "Eroare actualizare batch: ", status_text(status), batch_id);
    });
}

namespace {

// Result columns count from 0, while bound parameters count from 1. The numbers follow the SELECT
// in get_transfer_batches, so reordering that list means renumbering here. The status passes
// through a local text because the row stores text and the struct an enum.
void read_batch(RowReader& read, TransferBatch& b) {
    std::string status;
    read.text(0, b.id).text(1, b.name).optional_text(2, b.source_volume).text(3, status);
    read.count(4, b.total_files).count(5, b.total_bytes).text(6, b.created_at).optional_text(7, b.completed_at);
    b.status = batch_status_from_text(status);
}

// The numbers follow the SELECT in get_transfer_jobs, which lists its columns in the order of
// kInsertJob: column 0 here is parameter ?1 there, and column 16 is ?17.
void read_job(RowReader& read, TransferJob& j) {
    std::string status;
    read.text(0, j.id).text(1, j.batch_id).text(2, j.file_name).text(3, j.media_type).text(4, j.source_path);
    read.text(5, j.destination_type).text(6, j.destination_path).optional_text(7, j.cloud_instance_id);
    read.count(8, j.file_size).count(9, j.bytes_transferred).text(10, status).text(11, j.hash_algorithm);
    read.optional_text(12, j.source_hash).optional_text(13, j.destination_hash).optional_text(14, j.error_message);
    read.text(15, j.updated_at).optional_text(16, j.cloud_folder_id);
    j.status = job_status_from_text(status);
}

// root_folder_id (column 3) is read last: a row broken in several columns names a required one.
void read_cloud_instance(RowReader& read, CloudInstance& i) {
    read.text(0, i.id).text(1, i.name).text(2, i.provider_type).text(4, i.keychain_ref).text(5, i.created_at);
    read.optional_text(3, i.root_folder_id);
}

// Shared by both cloud account queries, so that read_cloud_instance's column numbers fit either.
// Each query appends its own ending, which has to begin with a space.
constexpr std::string_view kCloudInstanceColumns =
    "SELECT id, name, provider_type, root_folder_id, keychain_ref, CAST(created_at AS TEXT) FROM cloud_instances";

}  // namespace

Result<std::vector<TransferBatch>> Database::get_transfer_batches() {
    return locked([this](Connection& c) -> Result<std::vector<TransferBatch>> {
        // Creation times have whole seconds: of batches started in one second, the one inserted
        // last is the newest. The CAST gives TEXT or NULL, so any completed_at reads.
        auto st = Statement::prepare(c,
                                     "SELECT id, name, source_volume, status, total_files, total_bytes, "
                                     "CAST(created_at AS TEXT), CAST(completed_at AS TEXT) "
                                     "FROM transfer_batches ORDER BY created_at DESC, rowid DESC",
                                     "Eroare prepare get batches: ");
        if (!st) return fail(st.error());
        constexpr std::string_view kRead = "Eroare citire batch: ";
        auto batches = read_rows<TransferBatch>(*st, kRead, kRead, read_batch);
        // write_rows reports a refused write as a success, so the table can lag behind what
        // callers were told. Laying the held changes over each row closes that gap, still under
        // the lock.
        if (batches && !unsaved_.empty())
            for (auto& batch : *batches) unsaved_.lay_over(batch);
        return batches;
    });
}

// The two filters are independent and combine with AND. An absent job_ids means no filter, whereas
// an empty list is bound as "[]", from which json_each gives no values, so no job is returned. An
// id listed twice still gives its row once.
Result<std::vector<TransferJob>> Database::get_transfer_jobs(const std::optional<std::string>& batch_id,
                                                             const std::optional<std::vector<std::string>>& job_ids) {
    return locked([&](Connection& c) -> Result<std::vector<TransferJob>> {
        // The ids travel as one JSON text bound to ?2, so any number of them is one statement.
        std::string sql = "SELECT id, batch_id, file_name, media_type, source_path, destination_type, "
                          "destination_path, cloud_instance_id, file_size, bytes_transferred, status, "
                          "hash_algorithm, source_hash, destination_hash, error_message, "
                          "CAST(updated_at AS TEXT), cloud_folder_id FROM transfer_jobs";
        // With both filters the text becomes "WHERE batch_id = ?1 AND id IN (SELECT value FROM
        // json_each(?2))". With job_ids alone, ?2 stands without ?1, which works because the
        // numbers are explicit and the ids are bound to 2 in either case.
        if (batch_id) sql += " WHERE batch_id = ?1";
        if (job_ids) sql += batch_id ? " AND" : " WHERE";
        if (job_ids) sql += " id IN (SELECT value FROM json_each(?2))";
        // A batch lists its jobs in rowid order; without a batch the last updated come first.
        // Filter and order are settled on the stored rows, before any held change is laid over
        // them.
        sql += batch_id ? " ORDER BY rowid ASC" : " ORDER BY updated_at DESC";
        auto st = Statement::prepare(c, sql, "Eroare prepare get jobs: ");
        if (!st) return fail(st.error());
        constexpr std::string_view kQuery = "Eroare query jobs: ";
        if (batch_id)
            if (auto bound = st->bind(1, *batch_id, kQuery); !bound) return fail(bound.error());
        // `replace` turns invalid UTF-8 in an id into U+FFFD. The default handler would throw out
        // of this lambda instead of giving a Result.
        if (job_ids)
            if (auto bound = st->bind(2, Json(*job_ids).dump(-1, ' ', false, Json::error_handler_t::replace), kQuery);
                !bound)
                return fail(bound.error());
        constexpr std::string_view kRead = "Eroare citire job: ";
        auto jobs = read_rows<TransferJob>(*st, kRead, kRead, read_job);
        if (jobs && !unsaved_.empty())
            for (auto& job : *jobs) unsaved_.lay_over(job);
        return jobs;
    });
}

Result<> Database::clear_all_transfers() {
    // Jobs go first, and a failure there returns before any batch is deleted, so no job row is
    // left behind without its batch. Jobs whose batch row does not exist are deleted too, since
    // NOT IN holds for them.
    return locked([](Connection& c) -> Result<> {
        // A batch still under way keeps its rows: the engine goes on writing them, and the
        // window goes on listing, pausing and cancelling it.
        if (auto jobs = c.execute("DELETE FROM transfer_jobs WHERE batch_id NOT IN (SELECT id FROM transfer_batches "
                                  "WHERE status IN ('QUEUED', 'IN_PROGRESS', 'PAUSED'))",
                                  "Eroare stergere transfer_jobs: ");
            !jobs)
            return jobs;
        return c.execute("DELETE FROM transfer_batches WHERE status NOT IN ('QUEUED', 'IN_PROGRESS', 'PAUSED')",
                         "Eroare stergere transfer_batches: ");
    });
}

Result<std::optional<std::string>> Database::get_metadata(const std::string& key) {
    return locked([&](Connection& c) -> Result<std::optional<std::string>> {
        auto st = Statement::prepare(c, "SELECT value FROM app_metadata WHERE key = ?1", "Eroare prepare get metadata: ");
        if (!st) return fail(st.error());
        if (auto bound = st->bind_all("Eroare query metadata: ", key); !bound) return fail(bound.error());
        return read_row<std::string>(*st, "Eroare citire metadata: ",
                                     [](RowReader& read, std::string& value) { read.text(0, value); });
    });
}

// An existing key has its value updated in place, so the caller need not know whether the key is
// there.
Result<> Database::set_metadata(const std::string& key, const std::string& value) {
    return locked([&](Connection& c) {
        return c.execute("INSERT INTO app_metadata (key, value) VALUES (?1, ?2) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         "Eroare inserare metadata: ", key, value);
    });
}

Result<> Database::delete_metadata_leaving_no_copy(const std::string& key) {
    return locked([&](Connection& c) -> Result<> {
        // With secure_delete on, SQLite overwrites deleted content with zeros instead of only
        // marking the space as free. If it cannot be turned on, nothing is deleted.
        if (auto on = c.execute("PRAGMA secure_delete = ON", "Eroare ștergere metadata: "); !on) return on;
        auto deleted = c.execute("DELETE FROM app_metadata WHERE key = ?1", "Eroare ștergere metadata: ", key);
        (void)c.execute("PRAGMA secure_delete = OFF", "Eroare ștergere metadata: ");
        if (!deleted) return deleted;
        // Comes last because the write-ahead log can still hold pages with the old value. TRUNCATE
        // asks for the log to be copied into the database and cut to zero length. SQLite does not
        // checkpoint while this connection has a transaction open, so the method cannot be part of
        // one.
        return c.execute("PRAGMA wal_checkpoint(TRUNCATE)", "Eroare ștergere metadata: ");
    });
}

Result<std::optional<CloudInstance>> Database::get_cloud_instance_by_id(const std::string& id) {
    return locked([&](Connection& c) -> Result<std::optional<CloudInstance>> {
        auto st = Statement::prepare(c, std::string(kCloudInstanceColumns) + " WHERE id = ?1",
                                     "Eroare prepare get cloud instance: ");
        if (!st) return fail(st.error());
        if (auto bound = st->bind_all("Eroare query cloud instance by id: ", id); !bound) return fail(bound.error());
        return read_row<CloudInstance>(*st, "Eroare citire cloud instance: ", read_cloud_instance);
    });
}

// Saving an id that exists updates that account. created_at is left out of the update list, so the
// account keeps its first creation time and with it its place in get_cloud_instances.
Result<> Database::insert_cloud_instance(const CloudInstance& i) {
    return locked([&](Connection& c) {
        return c.execute("INSERT INTO cloud_instances (id, name, provider_type, root_folder_id, keychain_ref, "
                         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
                         "name = excluded.name, provider_type = excluded.provider_type, "
                         "root_folder_id = excluded.root_folder_id, keychain_ref = excluded.keychain_ref",
                         "Eroare inserare cloud instance: ", i.id, i.name, i.provider_type, i.root_folder_id,
                         i.keychain_ref, i.created_at);
    });
}

Result<std::vector<CloudInstance>> Database::get_cloud_instances() {
    return locked([](Connection& c) -> Result<std::vector<CloudInstance>> {
        auto st = Statement::prepare(c, std::string(kCloudInstanceColumns) + " ORDER BY created_at DESC",
                                     "Eroare prepare get cloud instances: ");
        if (!st) return fail(st.error());
        return read_rows<CloudInstance>(*st, "Eroare query cloud instances: ", "Eroare citire cloud instance: ",
                                        read_cloud_instance);
    });
}

Result<bool> Database::delete_cloud_instance(const std::string& id) {
    return locked([&](Connection& c) -> Result<bool> {
        if (auto done = c.execute("DELETE FROM cloud_instances WHERE id = ?1", "Eroare ștergere cloud instance: ", id);
            !done)
            return fail(done.error());
        // Tells a deleted account from an id that matched nothing, which is no error. changes()
        // speaks of the connection's latest change, so it is read before the lock is released.
        return c.changes() > 0;
    });
}

}  // namespace tarnel::db
