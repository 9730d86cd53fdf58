#pragma once
// The transfer history's row writes that a full disk refused, kept to be written again once it
// has room. The copies go on while the disk under the data folder is full; without these, their
// rows would read QUEUED for as long as the program runs, and FAILED and CANCELLED after the next
// start, over files that were all copied and verified. What each row was asked to become is kept
// column by column, a later ask over an earlier one, so that writing it again gives what the
// writes in their order would have given; a column written since is no longer owed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/records.hpp"
#include "db/statement.hpp"
#include "util/error.hpp"

namespace tarnel::db {

// Columns of a transfer_jobs row; an absent field is left as it is.
struct JobColumns {
    std::optional<std::uint64_t> bytes_transferred;
    std::optional<JobStatus> status;
    std::optional<std::optional<std::string>> source_hash;
    std::optional<std::optional<std::string>> destination_hash;
    std::optional<std::optional<std::string>> error_message;
    std::optional<std::string> destination_path;
    std::optional<std::string> file_name;
};

// Columns of a transfer_batches row. `while_running`: the status is a pause or a resume, which a
// batch that has ended does not take.
struct BatchColumns {
    std::optional<BatchStatus> status;
    std::optional<std::string> completed_at;
    bool while_running = false;
};

// One operation's writes: the rows it set, each with its columns.
struct RowChange {
    std::vector<std::pair<std::string, JobColumns>> jobs;
    std::vector<std::pair<std::string, BatchColumns>> batches;
};

// The rows owed, guarded by the database's lock.
class UnsavedRows {
public:
    [[nodiscard]] bool empty() const { return jobs_.empty() && batches_.empty(); }
    // `change` could not be written: it is owed, over what was owed of the same rows.
    void refused(const RowChange& change);
    // `change` was written: the columns it set are owed no more.
    void written(const RowChange& change);
    // The row as the user must see it meanwhile: what is owed of it over what the file holds.
    void lay_over(TransferJob& job) const;
    void lay_over(TransferBatch& batch) const;
    [[nodiscard]] std::size_t owed_jobs() const { return jobs_.size(); }
    // Writes every owed row in one transaction; on success nothing is owed any more and the ids
    // of the rows written are returned (jobs, then batches).
    [[nodiscard]] Result<std::pair<std::vector<std::string>, std::vector<std::string>>> write_again(Connection& c);

private:
    std::map<std::string, JobColumns> jobs_;
    std::map<std::string, BatchColumns> batches_;
};

}  // namespace tarnel::db
