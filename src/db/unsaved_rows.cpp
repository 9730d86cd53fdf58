/*
 * Holds the column values of jobs and batches that could not be written, until the database takes
 * them. `refused` merges a change into what is owed per id, and `written` drops what a later
 * successful write has overtaken. `lay_over` puts owed values on rows read meanwhile, so that
 * readers see the newest state. `write_again` stores everything owed in one transaction. An empty
 * optional means that the column is not owed.
 */
#include "db/unsaved_rows.hpp"

#include <utility>
#include <variant>

namespace tarnel::db {

namespace {

// The same two statuses stand in the SQL condition of `write_batch`; the two must change together,
// or `lay_over` would show a status that the database then refuses.
bool is_running(BatchStatus status) { return status == BatchStatus::InProgress || status == BatchStatus::Paused; }

template <typename T>
void take(std::optional<T>& owed, const std::optional<T>& later) {
    // A column missing from the later change keeps the value owed from before.
    if (later) owed = later;
}

template <typename T>
void forget(std::optional<T>& owed, const std::optional<T>& written) {
    // The two values are not compared: the one just written is the newer, so the owed one would
    // only undo it.
    if (written) owed.reset();
}

// A column added to `JobColumns` must be added here as well as in `refused`, `written`, `lay_over`
// and `write_job`. If it is missing here, `written` can erase a job that still owes it.
bool nothing_owed(const JobColumns& j) {
    return !j.bytes_transferred && !j.status && !j.source_hash && !j.destination_hash && !j.error_message &&
           !j.destination_path && !j.file_name;
}

bool nothing_owed(const BatchColumns& b) { return !b.status && !b.completed_at; }

void merge(BatchColumns& owed, const BatchColumns& later) {
    take(owed.completed_at, later.completed_at);
    if (!later.status) return;
    // A status without the `while_running` condition replaces whatever is owed, and lifts the
    // condition from it.
    if (!later.while_running) {
        owed.status = later.status;
        owed.while_running = false;
        return;
    }
    // A pause or resume asked after the batch's end changes nothing.
    if (owed.status && !is_running(*owed.status)) return;
    // With no status owed, whether the batch still runs depends on its row, so the condition is
    // kept. If an unconditional InProgress is owed and a pause follows, Paused is owed without the
    // condition, since the row may still hold the status from before InProgress.
    if (!owed.status) owed.while_running = true;
    owed.status = later.status;
}

void forget(BatchColumns& owed, const BatchColumns& written) {
    forget(owed.completed_at, written.completed_at);
    if (!written.status || !owed.status) return;
    // The end of a batch still owed outlasts a pause written after it.
    if (written.while_running && !is_running(*owed.status)) return;
    // The written status is newer than the owed one, so neither it nor its condition is needed
    // now.
    owed.status.reset();
    owed.while_running = false;
}

// "UPDATE table SET a = ?1, b = ?2 ... WHERE id = ?N", the values bound in order.
class Update {
public:
    // Table, column and condition texts go into the SQL as they are, so they must come from the
    // program itself; values and the id are bound.
    explicit Update(std::string table) : sql_("UPDATE " + std::move(table) + " SET ") {}

    template <typename T>
    void set(std::string_view column, const std::optional<T>& value) {
        if (!value) return;
        if (!values_.empty()) sql_ += ", ";
        // The number is taken before the value is added, so the first value is ?1 and the numbers
        // follow the order of `values_`.
        sql_ += std::string(column) + " = ?" + std::to_string(values_.size() + 1);
        values_.push_back(to_value(*value));
    }
    void set_text(std::string_view column, const std::optional<std::string_view>& value) {
        if (!value) return;
        set(column, std::optional<std::optional<std::string>>(std::string(*value)));
    }

    [[nodiscard]] Result<> run(Connection& c, std::string_view also, const std::string& id, std::string_view where,
                               std::string_view context) {
        // With no column set there is nothing to run, and `also` is not applied either: a job that
        // owes nothing keeps its `updated_at`.
        if (values_.empty()) return {};
        // `also` brings its own leading comma. A job owing status and file name gives "UPDATE
        // transfer_jobs SET status = ?1, file_name = ?2, updated_at = CURRENT_TIMESTAMP WHERE id =
        // ?3".
        std::string sql = sql_ + std::string(also) + " WHERE id = ?" + std::to_string(values_.size() + 1) +
                          std::string(where);
        // The text varies with the columns owed, so it is prepared for this run and not added to
        // the connection's kept statements.
        auto statement = Statement::prepare(c, sql, context);
        if (!statement) return fail(statement.error());
        int index = 0;
        for (const auto& value : values_) {
            ++index;
            Result<> bound = std::holds_alternative<std::uint64_t>(value)
                                 ? statement->bind(index, std::get<std::uint64_t>(value), context)
                                 : statement->bind(index, std::get<std::optional<std::string>>(value), context);
            if (!bound) return bound;
        }
        if (auto bound = statement->bind(index + 1, id, context); !bound) return bound;
        // An id whose row is gone, or whose condition does not hold, changes no row and still
        // counts as success.
        return statement->run(context);
    }

private:
    using Value = std::variant<std::uint64_t, std::optional<std::string>>;
    static Value to_value(std::uint64_t v) { return v; }
    // A value that is present but holds an empty optional sets the column to NULL, unlike an
    // absent value, which `set` skips.
    static Value to_value(const std::optional<std::string>& v) { return v; }
    static Value to_value(const std::string& v) { return std::optional<std::string>(v); }

    std::string sql_;
    std::vector<Value> values_;
};

constexpr std::string_view kContext = "Eroare rescriere istoric: ";

Result<> write_job(Connection& c, const std::string& id, const JobColumns& j) {
    Update update("transfer_jobs");
    update.set("bytes_transferred", j.bytes_transferred);
    update.set_text("status", j.status ? std::optional<std::string_view>(status_text(*j.status)) : std::nullopt);
    update.set("source_hash", j.source_hash);
    update.set("destination_hash", j.destination_hash);
    update.set("error_message", j.error_message);
    update.set("destination_path", j.destination_path);
    update.set("file_name", j.file_name);
    // The stamp is the time of this rewrite, not of the change that was refused.
    return update.run(c, ", updated_at = CURRENT_TIMESTAMP", id, "", kContext);
}

// Two updates, because the condition on the status must not hold back `completed_at`.
Result<> write_batch(Connection& c, const std::string& id, const BatchColumns& b) {
    Update stamp("transfer_batches");
    stamp.set("completed_at", b.completed_at);
    if (auto written = stamp.run(c, "", id, "", kContext); !written) return written;
    Update status("transfer_batches");
    status.set_text("status", b.status ? std::optional<std::string_view>(status_text(*b.status)) : std::nullopt);
    // A pause or resume applies only while the row still says that the batch runs, so it cannot
    // overwrite an end already stored.
    return status.run(c, "", id, b.while_running ? " AND status IN ('IN_PROGRESS', 'PAUSED')" : "", kContext);
}

}  // namespace

void UnsavedRows::refused(const RowChange& change) {
    for (const auto& [id, later] : change.jobs) {
        JobColumns& owed = jobs_[id];
        take(owed.bytes_transferred, later.bytes_transferred);
        take(owed.status, later.status);
        take(owed.source_hash, later.source_hash);
        take(owed.destination_hash, later.destination_hash);
        take(owed.error_message, later.error_message);
        take(owed.destination_path, later.destination_path);
        take(owed.file_name, later.file_name);
    }
    for (const auto& [id, later] : change.batches) {
        merge(batches_[id], later);
        // A change that carries no column would otherwise leave an empty entry behind.
        if (nothing_owed(batches_[id])) batches_.erase(id);
    }
}

// Expects a change that the database has taken and that is newer than what is owed; an older one
// would drop values still to be written.
void UnsavedRows::written(const RowChange& change) {
    if (empty()) return;
    for (const auto& [id, done] : change.jobs) {
        const auto found = jobs_.find(id);
        if (found == jobs_.end()) continue;
        JobColumns& owed = found->second;
        forget(owed.bytes_transferred, done.bytes_transferred);
        forget(owed.status, done.status);
        forget(owed.source_hash, done.source_hash);
        forget(owed.destination_hash, done.destination_hash);
        forget(owed.error_message, done.error_message);
        forget(owed.destination_path, done.destination_path);
        forget(owed.file_name, done.file_name);
        if (nothing_owed(owed)) jobs_.erase(found);
    }
    for (const auto& [id, done] : change.batches) {
        const auto found = batches_.find(id);
        if (found == batches_.end()) continue;
        forget(found->second, done);
        if (nothing_owed(found->second)) batches_.erase(found);
    }
}

void UnsavedRows::lay_over(TransferJob& job) const {
    const auto found = jobs_.find(job.id);
    if (found == jobs_.end()) return;
    const JobColumns& owed = found->second;
    if (owed.bytes_transferred) job.bytes_transferred = *owed.bytes_transferred;
    if (owed.status) job.status = *owed.status;
    if (owed.source_hash) job.source_hash = *owed.source_hash;
    if (owed.destination_hash) job.destination_hash = *owed.destination_hash;
    if (owed.error_message) job.error_message = *owed.error_message;
    if (owed.destination_path) job.destination_path = *owed.destination_path;
    if (owed.file_name) job.file_name = *owed.file_name;
}

void UnsavedRows::lay_over(TransferBatch& batch) const {
    const auto found = batches_.find(batch.id);
    if (found == batches_.end()) return;
    const BatchColumns& owed = found->second;
    if (owed.completed_at) batch.completed_at = owed.completed_at;
    // Repeats the condition of `write_batch` on the row just read, so a pause is not shown over a
    // batch that has ended.
    if (owed.status && (!owed.while_running || is_running(batch.status))) batch.status = *owed.status;
}

Result<std::pair<std::vector<std::string>, std::vector<std::string>>> UnsavedRows::write_again(Connection& c) {
    // IMMEDIATE asks for the write lock at once, so a busy database is met here and not halfway
    // through the rows. No transaction may be open already, since SQLite does not nest BEGIN.
    if (auto begun = c.execute("BEGIN IMMEDIATE", kContext); !begun) return fail(begun.error());
    auto write_all = [&]() -> Result<> {
        for (const auto& [id, owed] : jobs_)
            if (auto written = write_job(c, id, owed); !written) return written;
        for (const auto& [id, owed] : batches_)
            if (auto written = write_batch(c, id, owed); !written) return written;
        // The COMMIT is part of `write_all`, so its failure takes the same way out as that of a
        // row.
        return c.execute("COMMIT", kContext);
    };
    if (auto written = write_all(); !written) {
        // SQLite may have rolled back by itself already, and a ROLLBACK with no open transaction
        // is an error.
        if (c.in_transaction()) (void)c.execute("ROLLBACK", kContext);
        return fail(written.error());
    }
    // Reached only after the COMMIT. On an earlier return both maps are untouched, so the next
    // call can try the same rows again.
    std::pair<std::vector<std::string>, std::vector<std::string>> ids;
    for (auto& [id, owed] : jobs_) ids.first.push_back(id);
    for (auto& [id, owed] : batches_) ids.second.push_back(id);
    jobs_.clear();
    batches_.clear();
    return ids;
}

}  // namespace tarnel::db
