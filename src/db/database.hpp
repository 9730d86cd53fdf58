#pragma once
// The shared database handle: one SQLite connection, opened once in the setup hook, behind one
// mutex. The connection runs in SQLite's no-mutex mode, so this lock is what keeps two threads
// off it; every operation holds it for exactly one statement (the migration, the clean-up, the
// writes of many rows and a run of queued writes for their few), and no other lock is taken under
// it. Writes that their caller need not wait for go through `later`; every operation first waits
// for those queued before it. Queued writes that waited together share one transaction, and what
// they do besides writing (events, counts) waits in `after_commit` until that commit holds.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "db/checkpointer.hpp"
#include "db/records.hpp"
#include "db/statement.hpp"
#include "db/unsaved_rows.hpp"
#include "db/write_queue.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace tarnel::db {

// HOME/Library/Application Support/com.quorvel.tarnel/app_data.db
[[nodiscard]] std::filesystem::path database_path();

// What the database tells of the transfer history while the disk under it is full.
struct HistoryListener {
    // The history could not be written; `text` says why. Told once, until it is whole again.
    std::function<void(const std::string& text)> unsaved;
    // Every row owed is written: the jobs and batches that were written again.
    std::function<void(const std::vector<std::string>& job_ids, const std::vector<std::string>& batch_ids)> saved;
};

class Database {
public:
    // Creates the folder (0700) and opens the connection with the program's settings.
    [[nodiscard]] static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // The schema, then the one migration (cloud_folder_id on transfer_jobs).
    [[nodiscard]] Result<> migrate();
    // Batches and jobs that a previous run left unfinished read FAILED and CANCELLED; failures
    // are dropped, since a history that cannot be tidied must not stop the start-up.
    void cleanup_zombie_transfers();

    // The writes of job and batch rows below that a full disk refuses answer success: the rows
    // are kept and written again, every few seconds, once the disk has room. The first refusal is
    // logged and told to `listener` (set before the first write), and so is the end of it.
    void set_history_listener(HistoryListener listener) { listener_ = std::move(listener); }
    // The text told to `listener.unsaved` while the history is short of rows, else nothing: for a
    // window that opens after it was told.
    [[nodiscard]] std::optional<std::string> history_unsaved();

    [[nodiscard]] Result<> insert_batch(const TransferBatch& batch);
    [[nodiscard]] Result<> insert_job(const TransferJob& job);
    // All of a batch's jobs in one transaction; on a failed row, the rows before it stay.
    [[nodiscard]] Result<> insert_jobs(const std::vector<TransferJob>& jobs);
    [[nodiscard]] Result<> update_job_progress(const std::string& job_id, std::uint64_t bytes, JobStatus status);
    // Where the job's copy goes, once its name turned out to be taken by another file. A download
    // names its row after the file it made, so its `file_name` follows when given.
    [[nodiscard]] Result<> update_job_destination(const std::string& job_id, const std::string& destination_path,
                                                  const std::optional<std::string>& file_name = std::nullopt);
    [[nodiscard]] Result<> complete_job(const std::string& job_id, std::uint64_t bytes,
                                        const std::string& source_hash, const std::string& destination_hash);
    [[nodiscard]] Result<> fail_job(const std::string& job_id, const std::string& error_message);
    // A job's end and the start (COPYING from 0) of the job after it, in one transaction.
    [[nodiscard]] Result<> complete_job_and_start(const std::string& job_id, std::uint64_t bytes,
                                                  const std::string& source_hash,
                                                  const std::string& destination_hash,
                                                  const std::string& next_job_id);
    [[nodiscard]] Result<> fail_job_and_start(const std::string& job_id, const std::string& error_message,
                                              const std::string& next_job_id);
    // COMPLETED and FAILED stamp completed_at; every other status leaves it as it was.
    [[nodiscard]] Result<> update_batch_status(const std::string& batch_id, BatchStatus status);
    // Only a batch that still runs (IN_PROGRESS or PAUSED) takes the status: a pause arriving
    // after the engine wrote the final one must not overwrite it. completed_at stays as it was.
    [[nodiscard]] Result<> update_running_batch_status(const std::string& batch_id, BatchStatus status);

    // The reads below give a row that a full disk refused as it was asked to be: the user sees
    // what happened, not what the file could keep.
    // Every batch, newest first.
    [[nodiscard]] Result<std::vector<TransferBatch>> get_transfer_batches();
    // Without an id: every job, most recently changed first; with one (the empty text included):
    // that batch's jobs in insertion order. With `job_ids`, only the listed jobs among those, in
    // the same order: a view that follows a batch of thousands of files asks again for the few
    // jobs that changed.
    [[nodiscard]] Result<std::vector<TransferJob>> get_transfer_jobs(
        const std::optional<std::string>& batch_id,
        const std::optional<std::vector<std::string>>& job_ids = std::nullopt);
    // Jobs first, then batches, without a transaction; the rows of a batch still under way
    // (QUEUED, IN_PROGRESS or PAUSED) and of its jobs stay.
    [[nodiscard]] Result<> clear_all_transfers();

    // At the quit: the rows still owed are written, the room kept for them in the data folder
    // given up if the disk has no other. Answers how many jobs' rows could not be written all the
    // same, which the next start reads as it finds them.
    [[nodiscard]] std::size_t write_owed_rows_at_quit();

    [[nodiscard]] Result<std::optional<std::string>> get_metadata(const std::string& key);
    [[nodiscard]] Result<> set_metadata(const std::string& key, const std::string& value);
    // For a row that held a secret: its bytes are overwritten in the file, and the write-ahead
    // log, which may still hold earlier versions of the row, is written back and emptied.
    [[nodiscard]] Result<> delete_metadata_leaving_no_copy(const std::string& key);

    [[nodiscard]] Result<std::optional<CloudInstance>> get_cloud_instance_by_id(const std::string& id);
    // Inserts, or replaces everything but created_at of an existing id.
    [[nodiscard]] Result<> insert_cloud_instance(const CloudInstance& instance);
    // Every instance, newest first.
    [[nodiscard]] Result<std::vector<CloudInstance>> get_cloud_instances();
    // True when a row was deleted.
    [[nodiscard]] Result<bool> delete_cloud_instance(const std::string& id);

    // Runs `fn(Connection&)` under the lock: the operations' way to the connection, and the tests'
    // for rows that no operation reads.
    template <typename F>
    auto locked(F&& fn) -> std::invoke_result_t<F, Connection&> {
        // A queued write of a gathered run: the run holds the lock and its transaction.
        if (gathering_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return std::forward<F>(fn)(connection_);
        writes_.wait_for_earlier();
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(connection_);
    }

    // Runs `work` (which uses this database's operations) after every write queued before it, on
    // the database's writing thread; the caller goes on at once. The database must outlive it.
    // `work` may run twice: when the run it was gathered in cannot be committed, each of its
    // writes runs again on its own. Its other effects therefore go through `after_commit`.
    void later(std::move_only_function<void()> work) { writes_.later(std::move(work)); }
    // Within a queued write, runs `effect` once the write's transaction is committed (and not at
    // all if it is rolled back); anywhere else, at once.
    void after_commit(std::move_only_function<void()> effect);
    // Returns once every write queued by `later` before this call has run.
    void wait_for_writes() { writes_.wait_for_earlier(); }

private:
    Database(sqlite3* handle, const std::filesystem::path& path, platform::UniqueFd reserve)
        : folder_(path.parent_path()), reserve_(std::move(reserve)), connection_(handle), checkpointer_(handle, path),
          writes_([this](std::vector<WriteQueue::Work>& writes) { run_gathered(writes); }) {}

    // Runs `write(Connection&)`, a write of the rows that `change()` names, keeping them when a
    // full disk refuses it.
    template <typename Change, typename Write>
    Result<> write_rows(Change change, Write write);
    // Under the lock: the rows of a write that was made or refused. True when this refusal is the
    // first since the history was last whole.
    bool note_rows(const RowChange& change, bool refused);
    [[nodiscard]] std::string unsaved_text() const;
    void tell_unsaved();
    // The owed rows' writing thread: every few seconds, until the database closes.
    void write_owed_rows();

    // A commit each costs a write of the log and the file's locks: many small files would spend
    // as long on them as on their bytes.
    void run_gathered(std::vector<WriteQueue::Work>& writes);

    std::mutex mutex_;
    // The writing thread while it runs a gathered run's writes under the lock.
    std::atomic<std::thread::id> gathering_{};
    // The effects of the run's writes, for after its commit.
    std::vector<std::move_only_function<void()>> committed_effects_;
    // The rows that the run's writes made or had refused, for after its commit.
    std::vector<std::pair<RowChange, bool>> gathered_rows_;
    const std::filesystem::path folder_;
    HistoryListener listener_;
    // Under the lock: the rows a full disk refused, and whether the history is short of them.
    UnsavedRows unsaved_;
    bool told_unsaved_ = false;
    std::mutex owed_mutex_;
    std::condition_variable owed_changed_;
    bool closing_ = false;
    std::thread owed_writer_;
    // A file of the data folder that holds room for the rows owed at a quit on a full disk.
    platform::UniqueFd reserve_;
    Connection connection_;
    // Declared after the connection, so that it is gone before the connection closes.
    Checkpointer checkpointer_;
    // Declared last, so that its queued writes run while everything they use is still there.
    WriteQueue writes_;
};

}  // namespace tarnel::db
