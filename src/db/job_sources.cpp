/*
 * Writes a batch's source records in one all-or-nothing transaction and reads one back by job id.
 * Each function does its SQL inside a single Database::locked call, so it holds the connection
 * from its first statement to its last. The modification time crosses the table as an unsigned
 * count, and each side casts it.
 */
#include "db/job_sources.hpp"

#include <string_view>

namespace tarnel::db {

namespace {

constexpr std::string_view kInsertError = "Eroare inserare sursă job: ";
constexpr std::string_view kReadError = "Eroare citire sursă job: ";

}  // namespace

Result<> insert_job_sources(Database& database, const std::vector<JobSource>& sources) {
    if (sources.empty()) return {};
    return database.locked([&](Connection& c) -> Result<> {
        if (auto begun = c.execute("BEGIN IMMEDIATE", kInsertError); !begun) return begun;
        // The inner lambda owns the statement, so the statement is gone before COMMIT or ROLLBACK
        // runs, and an early return inside still reaches that line.
        Result<> written = [&]() -> Result<> {
            auto statement = Statement::prepare(
                c, "INSERT INTO transfer_job_sources (job_id, file_size, modified_ns, medium) VALUES (?1, ?2, ?3, ?4)",
                kInsertError);
            if (!statement) return fail(statement.error());
            for (const auto& source : sources) {
                // The count binds the same 64 bits, so a time before 1970 reads back as it was.
                if (auto bound = statement->bind_all(kInsertError, source.job_id, source.file_size,
                                                     static_cast<std::uint64_t>(source.modified_ns), source.medium);
                    !bound)
                    return bound;
                if (auto ran = statement->run(kInsertError); !ran) return ran;
                statement->reset();
            }
            return {};
        }();
        // A failed insert takes the rows before it back too, and its error is the one returned
        // even if ROLLBACK fails; a COMMIT error is returned only when the inserts went through.
        if (auto committed = c.execute(written ? "COMMIT" : "ROLLBACK", kInsertError); !committed && written)
            return committed;
        return written;
    });
}

Result<std::optional<JobSource>> get_job_source(Database& database, const std::string& job_id) {
    return database.locked([&](Connection& c) -> Result<std::optional<JobSource>> {
        auto statement = Statement::prepare(
            c, "SELECT job_id, file_size, modified_ns, medium FROM transfer_job_sources WHERE job_id = ?1", kReadError);
        if (!statement) return fail(statement.error());
        if (auto bound = statement->bind_all(kReadError, job_id); !bound) return fail(bound.error());
        auto row = statement->step(kReadError);
        if (!row) return fail(row.error());
        // No row is a success with an empty optional, kept apart from a failed read.
        if (!*row) return std::optional<JobSource>();
        JobSource source;
        std::uint64_t modified = 0;
        RowReader read(*statement, kReadError);
        read.text(0, source.job_id).count(1, source.file_size).count(2, modified).optional_text(3, source.medium);
        if (auto complete = read.result(); !complete) return fail(complete.error());
        // Undoes the cast in insert_job_sources: -1 becomes 18446744073709551615 on the way in and
        // -1 again here.
        source.modified_ns = static_cast<std::int64_t>(modified);
        return std::optional<JobSource>(std::move(source));
    });
}

}  // namespace tarnel::db
