// The operations on the open database: one statement each, prepared for the call, bound by
// number and finalized before the lock is released; the few that write many rows write them in
// one transaction.
#include "db/database.hpp"

namespace tarnel::db {

Result<> Database::insert_batch(const TransferBatch& b) {
    return locked([&](Connection& c) {
        return c.execute("INSERT INTO transfer_batches (id, name, source_volume, status, total_files, "
                         "total_bytes, created_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         "Eroare inserare batch: ", b.id, b.name, b.source_volume, status_text(b.status),
                         b.total_files, b.total_bytes, b.created_at, b.completed_at);
    });
}

namespace {

constexpr std::string_view kInsertJob =
    "INSERT INTO transfer_jobs ( id, batch_id, file_name, media_type, source_path, destination_type, "
    "destination_path, cloud_instance_id, file_size, bytes_transferred, status, hash_algorithm, "
    "source_hash, destination_hash, error_message, updated_at, cloud_folder_id ) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr std::string_view kInsertJobError = "Eroare inserare job: ";
constexpr std::string_view kStartJob = "UPDATE transfer_jobs SET bytes_transferred = 0, status = 'COPYING', "
                                       "updated_at = CURRENT_TIMESTAMP WHERE id = ?1";
constexpr std::string_view kStartJobError = "Eroare actualizare progres job: ";
constexpr std::string_view kCompleteJob = "UPDATE transfer_jobs SET bytes_transferred = ?1, status = 'COMPLETED', "
                                          "source_hash = ?2, destination_hash = ?3, error_message = NULL, "
                                          "updated_at = CURRENT_TIMESTAMP WHERE id = ?4";
constexpr std::string_view kCompleteJobError = "Eroare finalizare job: ";
constexpr std::string_view kFailJob = "UPDATE transfer_jobs SET status = 'FAILED', error_message = ?1, "
                                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?2";
constexpr std::string_view kFailJobError = "Eroare marcare job eșuat: ";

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
// they would have been one statement at a time.
template <typename Write>
Result<> write_together(Connection& c, std::string_view context, Write write) {
    if (auto begun = c.execute("BEGIN IMMEDIATE", context); !begun) return begun;
    Result<> written = write();
    if (auto committed = c.execute("COMMIT", context); !committed) {
        (void)c.execute("ROLLBACK", context);
        return written ? committed : written;
    }
    return written;
}

}  // namespace

Result<> Database::insert_job(const TransferJob& j) {
    return locked([&](Connection& c) -> Result<> {
        auto statement = Statement::prepare(c, kInsertJob, kInsertJobError);
        if (!statement) return fail(statement.error());
        return run_insert_job(*statement, j);
    });
}

Result<> Database::insert_jobs(const std::vector<TransferJob>& jobs) {
    if (jobs.empty()) return {};
    return locked([&](Connection& c) {
        return write_together(c, kInsertJobError, [&]() -> Result<> {
            auto statement = Statement::prepare(c, kInsertJob, kInsertJobError);
            if (!statement) return fail(statement.error());
            for (const auto& job : jobs) {
                if (auto inserted = run_insert_job(*statement, job); !inserted) return inserted;
                statement->reset();
            }
            return {};
        });
    });
}

Result<> Database::update_job_progress(const std::string& job_id, std::uint64_t bytes, JobStatus status) {
    return locked([&](Connection& c) {
        return c.execute("UPDATE transfer_jobs SET bytes_transferred = ?1, status = ?2, "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?3",
                         "Eroare actualizare progres job: ", bytes, status_text(status), job_id);
    });
}

Result<> Database::complete_job(const std::string& job_id, std::uint64_t bytes, const std::string& source_hash,
                                const std::string& destination_hash) {
    return locked([&](Connection& c) {
        return c.execute(kCompleteJob, kCompleteJobError, bytes, source_hash, destination_hash, job_id);
    });
}

Result<> Database::fail_job(const std::string& job_id, const std::string& error_message) {
    return locked([&](Connection& c) { return c.execute(kFailJob, kFailJobError, error_message, job_id); });
}

Result<> Database::complete_job_and_start(const std::string& job_id, std::uint64_t bytes,
                                          const std::string& source_hash, const std::string& destination_hash,
                                          const std::string& next_job_id) {
    return locked([&](Connection& c) {
        return write_together(c, kCompleteJobError, [&]() -> Result<> {
            if (auto done = c.execute(kCompleteJob, kCompleteJobError, bytes, source_hash, destination_hash, job_id);
                !done)
                return done;
            return c.execute(kStartJob, kStartJobError, next_job_id);
        });
    });
}

Result<> Database::fail_job_and_start(const std::string& job_id, const std::string& error_message,
                                      const std::string& next_job_id) {
    return locked([&](Connection& c) {
        return write_together(c, kFailJobError, [&]() -> Result<> {
            if (auto failed = c.execute(kFailJob, kFailJobError, error_message, job_id); !failed) return failed;
            return c.execute(kStartJob, kStartJobError, next_job_id);
        });
    });
}

Result<> Database::update_batch_status(const std::string& batch_id, BatchStatus status) {
    const bool ends = status == BatchStatus::Completed || status == BatchStatus::Failed;
    const std::string sql = std::string("UPDATE transfer_batches SET status = ?1, completed_at = ") +
                            (ends ? "CURRENT_TIMESTAMP" : "completed_at") + " WHERE id = ?2";
    return locked([&](Connection& c) {
        return c.execute(sql, "Eroare actualizare batch: ", status_text(status), batch_id);
    });
}

Result<std::optional<std::string>> Database::get_metadata(const std::string& key) {
    return locked([&](Connection& c) -> Result<std::optional<std::string>> {
        auto st = Statement::prepare(c, "SELECT value FROM app_metadata WHERE key = ?1", "Eroare prepare get metadata: ");
        if (!st) return fail(st.error());
        if (auto bound = st->bind_all("Eroare query metadata: ", key); !bound) return fail(bound.error());
        auto row = st->step("Eroare citire metadata: ");
        if (!row) return fail(row.error());
        if (!*row) return std::optional<std::string>{};
        auto value = st->text(0, "Eroare citire metadata: ");
        if (!value) return fail(value.error());
        return std::optional<std::string>(std::move(*value));
    });
}

Result<> Database::set_metadata(const std::string& key, const std::string& value) {
    return locked([&](Connection& c) {
        return c.execute("INSERT INTO app_metadata (key, value) VALUES (?1, ?2) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         "Eroare inserare metadata: ", key, value);
    });
}

Result<> Database::delete_metadata_leaving_no_copy(const std::string& key) {
    return locked([&](Connection& c) -> Result<> {
        if (auto on = c.execute("PRAGMA secure_delete = ON", "Eroare ștergere metadata: "); !on) return on;
        auto deleted = c.execute("DELETE FROM app_metadata WHERE key = ?1", "Eroare ștergere metadata: ", key);
        (void)c.execute("PRAGMA secure_delete = OFF", "Eroare ștergere metadata: ");
        if (!deleted) return deleted;
        return c.execute("PRAGMA wal_checkpoint(TRUNCATE)", "Eroare ștergere metadata: ");
    });
}

Result<std::optional<CloudInstance>> Database::get_cloud_instance_by_id(const std::string& id) {
    return locked([&](Connection& c) -> Result<std::optional<CloudInstance>> {
        auto st = Statement::prepare(c,
                                     "SELECT id, name, provider_type, root_folder_id, keychain_ref, "
                                     "CAST(created_at AS TEXT) FROM cloud_instances WHERE id = ?1",
                                     "Eroare prepare get cloud instance: ");
        if (!st) return fail(st.error());
        if (auto bound = st->bind_all("Eroare query cloud instance by id: ", id); !bound) return fail(bound.error());
        constexpr std::string_view kRead = "Eroare citire cloud instance: ";
        auto row = st->step(kRead);
        if (!row) return fail(row.error());
        if (!*row) return std::optional<CloudInstance>{};
        CloudInstance instance;
        for (auto [column, field] : {std::pair{0, &instance.id}, {1, &instance.name}, {2, &instance.provider_type},
                                     {4, &instance.keychain_ref}, {5, &instance.created_at}}) {
            auto value = st->text(column, kRead);
            if (!value) return fail(value.error());
            *field = std::move(*value);
        }
        auto root = st->optional_text(3, kRead);
        if (!root) return fail(root.error());
        instance.root_folder_id = std::move(*root);
        return std::optional<CloudInstance>(std::move(instance));
    });
}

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

}  // namespace tarnel::db
