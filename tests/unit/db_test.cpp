/*
 * Checks the history database against real SQLite files: schema and migrations, the writes of
 * batches and jobs, queued and refused writes, listings, clearing, and the text forms of statuses
 * and times. Fixture tests start from a freshly migrated database under a temporary home, while
 * tests that need an older or damaged file build it first and open it themselves. Results are
 * mostly read back with raw SQL rather than through the method under test, and triggers make
 * chosen statements fail. A second SQLite connection shows what has really been committed, since
 * the database's own connection also sees its open transaction.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "db/database.hpp"
#include "db/timestamp.hpp"
#include "fakes/history_rows.hpp"
#include "fakes/mounts.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/temp_home.hpp"

namespace tarnel::db {
namespace {

using testing::sql_exec;
using testing::sql_rows;
using testing::SqlRows;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the message without the "runtime error: " that display() puts before it. An error of
// another kind makes std::get throw, which fails the test instead of comparing the wrong text.
std::string error_text(const AppError& error) { return std::get<RuntimeError>(error.value()).text; }

// Gives each test an open, migrated database and builders for rows with fixed values, so that a
// test states only the fields it is about.
class DatabaseTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so the tests can use `db` without
    // checking it.
    void SetUp() override {
        auto opened = Database::open(database_path());
        ASSERT_TRUE(opened) << opened.error().display();
        db = *opened;
        ASSERT_TRUE(db->migrate()) << "migration";
    }

    // The creation time is fixed and completed_at is left unset, so a stamp that shows up later
    // came from the code under test.
    TransferBatch batch(std::string id, BatchStatus status = BatchStatus::InProgress) {
        return {.id = std::move(id), .name = "Card A", .source_volume = "EOS_DIGITAL", .status = status,
                .total_files = 2, .total_bytes = 4096, .created_at = "2026-01-02 03:04:05"};
    }
    // The batch named by `batch_id` must be inserted first, because the foreign key refuses a job
    // without one. The fixed updated_at lies in the past, which lets a test see whether a write
    // stamped the row again.
    TransferJob job(std::string id, std::string batch_id, JobStatus status = JobStatus::Queued) {
        return {.id = std::move(id), .batch_id = std::move(batch_id), .file_name = "A001.MOV",
                .media_type = "video", .source_path = "/Volumes/CARD/A001.MOV", .destination_type = "local",
                .destination_path = "/Backup/A001.MOV", .file_size = 2048, .status = status,
                .hash_algorithm = "XXH64", .updated_at = "2026-01-02 03:04:05"};
    }
    // Reads a single value and reports a query that gives another shape. It returns a value, so it
    // cannot use ASSERT, which needs a void function; it records the failure and returns an empty
    // text, and the test goes on.
    std::string column(const std::string& sql) {
        auto rows = sql_rows(*db, sql);
        if (rows.size() != 1 || rows[0].size() != 1) {
            ADD_FAILURE() << sql << " gave " << rows.size() << " rows";
            return {};
        }
        return rows[0][0];
    }

    // Declared before `db` and therefore destroyed after it: the database closes while its home
    // still stands.
    testing::TempHome home;
    // Tests that need the database closed reset this pointer, so nothing else in such a test may
    // hold a copy of it.
    std::shared_ptr<Database> db;
};

// Pins down what a first start leaves on disk, and the settings of the connection that later tests
// lean on, above all WAL mode and enforced foreign keys.
TEST_F(DatabaseTest, OpensTheFileUnderHomeWithTheSchemaAndConnectionSettings) {
    const auto path = home.data_folder() / "app_data.db";
    EXPECT_EQ(database_path(), path);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    struct stat st{};
    ASSERT_EQ(::stat(home.data_folder().c_str(), &st), 0);
    // The mask leaves only the permission bits: the owner has full access, group and others have
    // none.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The journal mode is stored in the file, but foreign_keys and synchronous belong to each
    // connection. They have to be asked through `db` itself; another connection would answer with
    // its own settings.
    EXPECT_EQ(column("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(column("PRAGMA foreign_keys"), "1");
    EXPECT_EQ(column("PRAGMA synchronous"), "1");   // NORMAL
    EXPECT_EQ(sql_rows(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (SqlRows{{"app_metadata"}, {"cloud_annotations"}, {"cloud_instances"}, {"cloud_projects"},
                       {"copy_presets"}, {"transfer_batches"}, {"transfer_jobs"}}));
    // SQLite makes indexes of its own for the text primary keys, under names that start with
    // sqlite_autoindex_. They are left out of the count, so zero means that the schema declares
    // none.
    EXPECT_EQ(column("SELECT count(*) FROM sqlite_master WHERE type IN ('index', 'trigger', 'view') "
                     "AND name NOT LIKE 'sqlite_autoindex_%'"),
              "0");
    // The rows come in column order. cloud_folder_id has to be last because a column added to an
    // existing table goes to its end, so new and migrated files agree, and INSERT statements
    // without column names depend on that order.
    auto jobs = sql_rows(*db, "SELECT name FROM pragma_table_info('transfer_jobs')");
    ASSERT_EQ(jobs.size(), 17u);
    EXPECT_EQ(jobs.back()[0], "cloud_folder_id");
}

// SetUp has migrated once already, so this is the second run on the same file. Adding the column
// again would either fail or change the count of 17.
TEST_F(DatabaseTest, MigratingTwiceChangesNothing) {
    ASSERT_TRUE(db->migrate());
    EXPECT_EQ(column("SELECT count(*) FROM pragma_table_info('transfer_jobs')"), "17");
}

// A database written by the release before cloud uploads: transfer_jobs has no cloud_folder_id.
TEST(DatabaseMigration, AddsCloudFolderIdOnceAndKeepsEarlierRows) {
    // No fixture here: its SetUp would create the current schema before the old one could be
    // written.
    testing::TempHome home;
    // SQLite creates a missing file but not the folders above it.
    std::filesystem::create_directories(home.data_folder());
    const auto path = database_path();
    {
        // The raw connection lives in a block of its own and is closed before Database opens the
        // same file.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        // This transfer_jobs has 16 columns, one fewer than the current 17, and both tables hold a
        // finished row whose values must survive the migration.
        const char* old_schema =
            "CREATE TABLE transfer_batches (id TEXT PRIMARY KEY, name TEXT NOT NULL, source_volume TEXT, "
            "status TEXT NOT NULL, total_files INTEGER NOT NULL, total_bytes INTEGER NOT NULL, "
            "created_at DATETIME DEFAULT CURRENT_TIMESTAMP, completed_at DATETIME);"
            "CREATE TABLE transfer_jobs (id TEXT PRIMARY KEY, batch_id TEXT NOT NULL REFERENCES "
            "transfer_batches(id) ON DELETE CASCADE, file_name TEXT NOT NULL, media_type TEXT NOT NULL, "
            "source_path TEXT NOT NULL, destination_type TEXT NOT NULL, destination_path TEXT NOT NULL, "
            "cloud_instance_id TEXT, file_size INTEGER NOT NULL, bytes_transferred INTEGER DEFAULT 0, "
            "status TEXT NOT NULL, hash_algorithm TEXT NOT NULL, source_hash TEXT, destination_hash TEXT, "
            "error_message TEXT, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
            "INSERT INTO transfer_batches VALUES ('b1', 'Vechi', NULL, 'COMPLETED', 1, 10, "
            "'2024-05-01 10:00:00', '2024-05-01 10:01:00');"
            "INSERT INTO transfer_jobs VALUES ('j1', 'b1', 'a.mov', 'video', '/s/a.mov', 'local', '/d/a.mov', "
            "NULL, 10, 10, 'COMPLETED', 'XXH64', 'aa', 'aa', NULL, '2024-05-01 10:01:00');";
        ASSERT_EQ(sqlite3_exec(raw, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
    }
    // The first pass has to add the column; the second finds it there and must not add it again.
    // The cleanup runs on both passes as well and must leave the finished rows as they are.
    for (int start = 0; start < 2; ++start) {
        auto db = Database::open(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->migrate()) << "start " << start;
        (*db)->cleanup_zombie_transfers();
        auto columns = sql_rows(**db, "SELECT name FROM pragma_table_info('transfer_jobs')");
        ASSERT_EQ(columns.size(), 17u);
        EXPECT_EQ(columns.back()[0], "cloud_folder_id");
        // The row written before the column existed reads NULL in it, which sql_rows gives as the
        // text "NULL".
        EXPECT_EQ(sql_rows(**db, "SELECT id, status, bytes_transferred, cloud_folder_id FROM transfer_jobs"),
                  (SqlRows{{"j1", "COMPLETED", "10", "NULL"}}));
        EXPECT_EQ(sql_rows(**db, "SELECT name, completed_at FROM transfer_batches"),
                  (SqlRows{{"Vechi", "2024-05-01 10:01:00"}}));
        // The old file had two tables, so the migration must also have created the other five.
        EXPECT_EQ(sql_rows(**db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), (SqlRows{{"7"}}));
    }
}

// A database of the release that kept each job's source in a table of its own, beside a job row:
// it opens without that table, the history stays whole, and it can be cleared.
TEST(DatabaseMigration, DropsTheTableOfJobSourcesAndKeepsTheJobs) {
    // The first block brings a file to the current schema and then adds the extra table by hand,
    // with a row that references the job. The second open must therefore drop a table that is in
    // use, not an empty one.
    testing::TempHome home;
    {
        auto db = Database::open(database_path());
        ASSERT_TRUE(db && (*db)->migrate());
        // The values are given by position, so the job row ends with NULL for cloud_folder_id, the
        // 17th column.
        sql_exec(**db,
                 "CREATE TABLE transfer_job_sources (job_id TEXT PRIMARY KEY REFERENCES transfer_jobs(id) "
                 "ON DELETE CASCADE, file_size INTEGER NOT NULL, modified_ns INTEGER NOT NULL, medium TEXT);"
                 "INSERT INTO transfer_batches VALUES ('b1', 'Card', NULL, 'COMPLETED', 1, 10, "
                 "'2026-01-01 10:00:00', '2026-01-01 10:01:00');"
                 "INSERT INTO transfer_jobs VALUES ('j1', 'b1', 'a.mov', 'video', '/s/a.mov', 'local', "
                 "'/d/a.mov', NULL, 10, 10, 'COMPLETED', 'XXH64', 'aa', 'aa', NULL, "
                 "'2026-01-01 10:01:00', NULL);"
                 "INSERT INTO transfer_job_sources VALUES ('j1', 10, 1767261600123456789, 'uuid:1234');");
    }
    auto db = Database::open(database_path());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->migrate());
    // sqlite_master is searched by name alone, so an index or trigger left under that name would
    // be counted too.
    EXPECT_EQ(sql_rows(**db, "SELECT count(*) FROM sqlite_master WHERE name = 'transfer_job_sources'"),
              (SqlRows{{"0"}}));
    EXPECT_EQ(sql_rows(**db, "SELECT id, status FROM transfer_jobs"), (SqlRows{{"j1", "COMPLETED"}}));
    ASSERT_TRUE((*db)->clear_all_transfers());
    EXPECT_EQ(sql_rows(**db, "SELECT count(*) FROM transfer_jobs"), (SqlRows{{"0"}}));
}

// Covers every status of both enums, with the text each must have after the cleanup. Unfinished
// batches become FAILED while unfinished jobs become CANCELLED; ended ones keep their status.
TEST_F(DatabaseTest, CleanupTurnsUnfinishedBatchesFailedAndUnfinishedJobsCancelled) {
    const std::pair<BatchStatus, const char*> batches[] = {
        {BatchStatus::Queued, "FAILED"},    {BatchStatus::InProgress, "FAILED"}, {BatchStatus::Paused, "FAILED"},
        {BatchStatus::Completed, "COMPLETED"}, {BatchStatus::Failed, "FAILED"}, {BatchStatus::Partial, "PARTIAL"}};
    const std::pair<JobStatus, const char*> jobs[] = {
        {JobStatus::Queued, "CANCELLED"},   {JobStatus::Copying, "CANCELLED"}, {JobStatus::Verifying, "CANCELLED"},
        {JobStatus::Paused, "CANCELLED"},   {JobStatus::Waiting, "CANCELLED"}, {JobStatus::Completed, "COMPLETED"},
        {JobStatus::Failed, "FAILED"},      {JobStatus::Cancelled, "CANCELLED"}};
    // Each row's id is the text of its starting status, so it can still be found after the status
    // has changed.
    for (const auto& [status, _] : batches)
        ASSERT_TRUE(db->insert_batch(batch(std::string(status_text(status)), status)));
    for (const auto& [status, _] : jobs) {
        // All the jobs hang on the batch whose id is IN_PROGRESS, which the loop above has
        // inserted. Job ids may equal batch ids because they live in another table.
        auto j = job(std::string(status_text(status)), "IN_PROGRESS", status);
        // Values that differ from the defaults show that the cleanup touches the status alone: the
        // bytes, the message and the time of the last update are all compared below.
        j.bytes_transferred = 77;
        j.error_message = "was here";
        ASSERT_TRUE(db->insert_job(j));
    }

    db->cleanup_zombie_transfers();

    for (const auto& [status, expected] : batches) {
        SCOPED_TRACE(status_text(status));
        // completed_at stays NULL even for a batch the cleanup has just marked FAILED, whereas
        // update_batch_status stamps it for the same status.
        EXPECT_EQ(sql_rows(*db, "SELECT status, completed_at FROM transfer_batches WHERE id = '" +
                                    std::string(status_text(status)) + "'"),
                  (SqlRows{{expected, "NULL"}}));
    }
    for (const auto& [status, expected] : jobs) {
        SCOPED_TRACE(status_text(status));
        EXPECT_EQ(sql_rows(*db, "SELECT status, bytes_transferred, error_message, updated_at FROM transfer_jobs "
                                "WHERE id = '" + std::string(status_text(status)) + "'"),
                  (SqlRows{{expected, "77", "was here", "2026-01-02 03:04:05"}}));
    }
}

// The cleanup returns nothing, so its result can only be seen in the rows: the batch keeps
// IN_PROGRESS because its update was refused, and the job is still cancelled by the statement
// after it.
TEST_F(DatabaseTest, CleanupGoesOnWhenTheFirstStatementFails) {
    ASSERT_TRUE(db->insert_batch(batch("b")));
    ASSERT_TRUE(db->insert_job(job("j", "b", JobStatus::Copying)));
    // A trigger that refuses the batch update stands in for a statement that fails.
    sql_exec(*db, "CREATE TRIGGER refuse BEFORE UPDATE ON transfer_batches BEGIN SELECT RAISE(ABORT, 'no'); END");
    db->cleanup_zombie_transfers();
    EXPECT_EQ(column("SELECT status FROM transfer_batches"), "IN_PROGRESS");
    EXPECT_EQ(column("SELECT status FROM transfer_jobs"), "CANCELLED");
}

// Relies on foreign_keys being on for this connection; with it off, SQLite would leave j1 and j2
// behind and accept j4.
TEST_F(DatabaseTest, DeletingABatchDeletesItsJobsAndAJobNeedsItsBatch) {
    ASSERT_TRUE(db->insert_batch(batch("b1")));
    ASSERT_TRUE(db->insert_batch(batch("b2")));
    ASSERT_TRUE(db->insert_job(job("j1", "b1")));
    ASSERT_TRUE(db->insert_job(job("j2", "b1")));
    ASSERT_TRUE(db->insert_job(job("j3", "b2")));
    // Deleted with plain SQL, so it is the schema's cascade and not a method of Database that
    // removes the jobs. j3 belongs to b2 and shows that the cascade stops at its own batch.
    sql_exec(*db, "DELETE FROM transfer_batches WHERE id = 'b1'");
    EXPECT_EQ(sql_rows(*db, "SELECT id FROM transfer_jobs"), (SqlRows{{"j3"}}));

    auto orphan = db->insert_job(job("j4", "missing"));
    ASSERT_FALSE(orphan);
    // The full text has three parts: the kind of error, the step that failed, and SQLite's own
    // message.
    EXPECT_EQ(orphan.error().display(), "runtime error: Eroare inserare job: FOREIGN KEY constraint failed");
    auto twice = db->insert_batch(batch("b2"));
    ASSERT_FALSE(twice);
    // Only the start is compared, because SQLite goes on to name the table and column of the
    // constraint.
    EXPECT_THAT(error_text(twice.error()), StartsWith("Eroare inserare batch: UNIQUE constraint failed"));
}

// Puts each text in as key, id and value, so a statement that pastes it into its SQL instead of
// binding it breaks or stores something else.
TEST_F(DatabaseTest, OutsideTextIsStoredAndReadBackUnchanged) {
    // In order: quote characters, text that would end a statement and begin another, multi-byte
    // UTF-8, SQLite's parameter markers, and a backslash with control characters.
    const std::string texts[] = {
        "O'Brien \"quoted\" `ticks`",
        "'); DROP TABLE transfer_jobs; --",
        "Ședință foto — 東京 🎬 Ümlaut",
        "?1 ?2 :name @x $y %",
        "back\\slash\nnew line\ttab",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(db->set_metadata(text, text));
        auto read = db->get_metadata(text);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, text);

        CloudInstance instance{.id = text, .name = text, .provider_type = "gdrive", .root_folder_id = text,
                               .keychain_ref = text, .created_at = "2026-01-01 00:00:00"};
        ASSERT_TRUE(db->insert_cloud_instance(instance));
        auto found = db->get_cloud_instance_by_id(text);
        // Two questions in one: the read succeeded, and it found a row. An unknown id would
        // succeed with nothing in it.
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->name, text);
        EXPECT_EQ((*found)->root_folder_id, text);

        auto b = batch(text);
        b.name = text;
        b.source_volume = text;
        ASSERT_TRUE(db->insert_batch(b));
        // The text serves as job id and batch id alike, so the queries after the loop can compare
        // columns with each other and need no outside text in their SQL.
        auto j = job(text, text);
        j.file_name = j.source_path = j.destination_path = j.media_type = text;
        ASSERT_TRUE(db->insert_job(j));
        ASSERT_TRUE(db->fail_job(text, text));
    }
    // Five is the number of texts. A value cut short or altered in one column no longer equals its
    // partner, and the count drops.
    EXPECT_EQ(column("SELECT count(*) FROM transfer_jobs WHERE error_message = file_name AND id = batch_id"), "5");
    EXPECT_EQ(column("SELECT count(*) FROM transfer_batches WHERE name = id AND source_volume = id"), "5");
    EXPECT_EQ(column("SELECT count(*) FROM cloud_instances WHERE name = id AND keychain_ref = id"), "5");
}

// Completed and Failed stamp completed_at; Partial, Paused and InProgress leave whatever is there.
TEST_F(DatabaseTest, BatchStatusStampsCompletedAtOnlyWhenItEnds) {
    ASSERT_TRUE(db->insert_batch(batch("b")));
    auto completed_at = [&] { return column("SELECT completed_at FROM transfer_batches"); };
    ASSERT_TRUE(db->update_batch_status("b", BatchStatus::Partial));
    EXPECT_EQ(completed_at(), "NULL");
    ASSERT_TRUE(db->update_batch_status("b", BatchStatus::Paused));
    ASSERT_TRUE(db->update_batch_status("b", BatchStatus::InProgress));
    EXPECT_EQ(completed_at(), "NULL");
    EXPECT_EQ(column("SELECT status FROM transfer_batches"), "IN_PROGRESS");
    ASSERT_TRUE(db->update_batch_status("b", BatchStatus::Completed));
    EXPECT_THAT(completed_at(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    // Timestamps have a resolution of one second, so two stamps made in the same test could be
    // equal. A marker no clock can produce shows both that Partial leaves the column alone and
    // that Failed writes it again.
    sql_exec(*db, "UPDATE transfer_batches SET completed_at = 'kept'");
    ASSERT_TRUE(db->update_batch_status("b", BatchStatus::Partial));
    EXPECT_EQ(completed_at(), "kept");
    ASSERT_TRUE(db->update_batch_status("b", BatchStatus::Failed));
    EXPECT_NE(completed_at(), "kept");
}

// Runs one job through progress, failure, completion and a new start, comparing the same five
// columns after each, so that a column cleared or kept by mistake shows up.
TEST_F(DatabaseTest, JobUpdatesKeepOrResetTheRightColumns) {
    ASSERT_TRUE(db->insert_batch(batch("b")));
    ASSERT_TRUE(db->insert_job(job("j", "b")));
    const std::string row = "SELECT status, bytes_transferred, source_hash, destination_hash, error_message "
                            "FROM transfer_jobs";
    ASSERT_TRUE(db->update_job_progress("j", 1000, JobStatus::Verifying));
    EXPECT_NE(column("SELECT updated_at FROM transfer_jobs"), "2026-01-02 03:04:05");
    ASSERT_TRUE(db->fail_job("j", "runtime error: Transfer anulat"));
    // A failure keeps the bytes reached, here 1000, and adds the message.
    EXPECT_EQ(sql_rows(*db, row), (SqlRows{{"FAILED", "1000", "NULL", "NULL", "runtime error: Transfer anulat"}}));
    ASSERT_TRUE(db->complete_job("j", 2048, "00ab", "00ab"));
    // Completion sets the bytes and both hashes and clears the message left by the failure.
    EXPECT_EQ(sql_rows(*db, row), (SqlRows{{"COMPLETED", "2048", "00ab", "00ab", "NULL"}}));
    ASSERT_TRUE(db->update_job_progress("j", 0, JobStatus::Copying));
    // A progress write sets status and bytes only, so the hashes of the earlier completion are
    // still there.
    EXPECT_EQ(sql_rows(*db, row), (SqlRows{{"COPYING", "0", "00ab", "00ab", "NULL"}}));

    // Counts above 2^63 keep their bits.
    ASSERT_TRUE(db->update_job_progress("j", UINT64_MAX, JobStatus::Copying));
    // SQLite integers are signed with 64 bits: UINT64_MAX has every bit set, which reads as -1.
    EXPECT_EQ(column("SELECT bytes_transferred FROM transfer_jobs"), "-1");

    // Unknown ids change nothing and are no error.
    EXPECT_TRUE(db->update_job_progress("nope", 5, JobStatus::Paused));
    EXPECT_TRUE(db->complete_job("nope", 5, "a", "b"));
    EXPECT_TRUE(db->fail_job("nope", "x"));
    EXPECT_TRUE(db->update_batch_status("nope", BatchStatus::Completed));
    EXPECT_EQ(column("SELECT count(*) FROM transfer_jobs"), "1");
}

// Covers the batch insert of jobs in three forms: a long list, an empty one, and one that fails
// part way.
TEST_F(DatabaseTest, ManyJobRowsAreWrittenTogetherAndAFailedRowKeepsTheOnesBefore) {
    ASSERT_TRUE(db->insert_batch(batch("b")));
    std::vector<TransferJob> jobs;
    for (int i = 0; i < 500; ++i) jobs.push_back(job("j" + std::to_string(i), "b"));
    // Only this row has a source hash. If the prepared statement kept its bindings, j8 and the
    // rows after it would carry the hash as well.
    jobs[7].source_hash = "kept";
    ASSERT_TRUE(db->insert_jobs(jobs));
    EXPECT_EQ(column("SELECT count(*) FROM transfer_jobs"), "500");
    // The bindings of one row never leak into the next.
    EXPECT_EQ(sql_rows(*db, "SELECT id, source_hash FROM transfer_jobs WHERE source_hash IS NOT NULL"),
              (SqlRows{{"j7", "kept"}}));
    // An empty list is a success and writes nothing.
    EXPECT_TRUE(db->insert_jobs({}));

    // The third row repeats an id: the two before it stay, nothing after it is written, and the
    // connection is out of the transaction for the next caller.
    auto failed = db->insert_jobs({job("k1", "b"), job("k2", "b"), job("j0", "b"), job("k3", "b")});
    // j0 exists from the first 500. The failure is reported although k1 and k2 stay written, so an
    // error from insert_jobs does not mean that no row went in.
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().display(), StartsWith("runtime error: Eroare inserare job: UNIQUE constraint failed"));
    EXPECT_EQ(sql_rows(*db, "SELECT id FROM transfer_jobs WHERE id LIKE 'k%' ORDER BY id"), (SqlRows{{"k1"}, {"k2"}}));
    ASSERT_TRUE(db->insert_job(job("k4", "b")));
    // The 500 rows, then k1 and k2 from the failed call, then k4: 503.
    EXPECT_EQ(column("SELECT count(*) FROM transfer_jobs"), "503");
}

// Follows three jobs through a completion and a failure, each of which starts the next job in the
// same call.
TEST_F(DatabaseTest, AJobsEndAndTheNextJobsStartAreOneWrite) {
    ASSERT_TRUE(db->insert_batch(batch("b")));
    for (const char* id : {"a", "b2", "c"}) ASSERT_TRUE(db->insert_job(job(id, "b")));
    // Gives the job a count other than the final one, so the completion has to replace 77 with
    // 2048.
    ASSERT_TRUE(db->update_job_progress("a", 77, JobStatus::Verifying));
    // The last column is 1 once updated_at has left the fixture's fixed time. It shows which rows
    // a call touched: c stays 0 until its own start.
    const std::string rows = "SELECT id, status, bytes_transferred, source_hash, destination_hash, error_message, "
                             "updated_at != '2026-01-02 03:04:05' FROM transfer_jobs ORDER BY id";
    // The two hashes differ so that a swap of source and destination would be seen.
    ASSERT_TRUE(db->complete_job_and_start("a", 2048, "00ab", "00ac", "b2"));
    EXPECT_EQ(sql_rows(*db, rows), (SqlRows{{"a", "COMPLETED", "2048", "00ab", "00ac", "NULL", "1"},
                                            {"b2", "COPYING", "0", "NULL", "NULL", "NULL", "1"},
                                            {"c", "QUEUED", "0", "NULL", "NULL", "NULL", "0"}}));
    ASSERT_TRUE(db->fail_job_and_start("b2", "runtime error: Transfer anulat", "c"));
    EXPECT_EQ(sql_rows(*db, rows), (SqlRows{{"a", "COMPLETED", "2048", "00ab", "00ac", "NULL", "1"},
                                            {"b2", "FAILED", "0", "NULL", "NULL", "runtime error: Transfer anulat", "1"},
                                            {"c", "COPYING", "0", "NULL", "NULL", "NULL", "1"}}));

    // A failed start leaves the end written, as two statements of their own would.
    sql_exec(*db, "CREATE TRIGGER refuse BEFORE UPDATE OF status ON transfer_jobs WHEN NEW.id = 'a' "
                  "BEGIN SELECT RAISE(ABORT, 'no'); END");
    // The trigger refuses any status update of job a. c is completed first and that is kept; then
    // the start of a fails, and a stays COMPLETED from before.
    auto refused = db->complete_job_and_start("c", 5, "1", "1", "a");
    ASSERT_FALSE(refused);
    // The message names the progress update, not the completion, so a caller can tell that the
    // start was the half that failed.
    EXPECT_EQ(refused.error().display(), "runtime error: Eroare actualizare progres job: no");
    EXPECT_EQ(column("SELECT status FROM transfer_jobs WHERE id = 'c'"), "COMPLETED");
    EXPECT_EQ(column("SELECT status FROM transfer_jobs WHERE id = 'a'"), "COMPLETED");
}

// The commits no longer checkpoint the log themselves: the checkpoints of another thread must
// still keep it from growing with every commit, and every committed row must reach the file.
TEST_F(DatabaseTest, TheLogIsCheckpointedAwayFromTheCommitsAndKeepsNoRowFromTheFile) {
    // Taken from the checkpointer's own constant, so the number of commits stays three times that
    // size if the constant is changed.
    constexpr int kCommits = 3 * Checkpointer::kPages;
    ASSERT_TRUE(db->insert_batch(batch("b")));
    ASSERT_TRUE(db->insert_job(job("a", "b")));
    for (int i = 1; i <= kCommits; ++i)
        ASSERT_TRUE(db->update_job_progress("a", static_cast<std::uint64_t>(i), JobStatus::Copying));
    // A connection of its own sees how many frames the log still holds: had no checkpoint run
    // and the log started over, it would hold one or more for every commit.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database_path().c_str(), &other), SQLITE_OK);
    // The read comes first because a new connection does not yet know that the file is in WAL
    // mode.
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
    int frames = -1;
    int copied = -1;
    // A passive checkpoint waits for nobody, so it cannot block against the checkpoints of the
    // other thread. Here it serves to report the number of frames in the log.
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied), SQLITE_OK);
    // SQLite reports -1 when the connection is not in WAL mode. Without this line, -1 would pass
    // the comparison below as a short log.
    EXPECT_GE(frames, 0);
    EXPECT_LT(frames, kCommits);
    // Closed before `db`, so that `db` is the last connection to the file; it is the last one's
    // close that copies the rest of the log into the database and removes it.
    sqlite3_close(other);
    db.reset();
    // Closed, the rows are in the file itself.
    ASSERT_EQ(sqlite3_open(database_path().c_str(), &other), SQLITE_OK);
    sqlite3_stmt* read = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT bytes_transferred FROM transfer_jobs WHERE id = 'a'", -1, &read, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
    // The loop's last value equals the number of commits, so any lost commit at the end would show
    // as a smaller number.
    EXPECT_EQ(sqlite3_column_int(read, 0), kCommits);
    sqlite3_finalize(read);
    sqlite3_close(other);
}

// The writes keep their statements prepared between calls: a kept statement must hold no
// transaction open afterwards, not even one whose run failed, and must run again after a failure.
TEST_F(DatabaseTest, KeptStatementsHoldNoTransactionAndRunAgainAfterAFailure) {
    // The trigger refuses exactly one value, 13, so the same kept statement can be seen to succeed
    // with 12, fail with 13 and succeed again with 14.
    ASSERT_TRUE(db->insert_batch(batch("b")));
    ASSERT_TRUE(db->insert_job(job("a", "b")));
    sql_exec(*db, "CREATE TRIGGER refuse BEFORE UPDATE OF bytes_transferred ON transfer_jobs WHEN NEW.bytes_transferred = 13 "
                  "BEGIN SELECT RAISE(ABORT, 'no'); END");
    ASSERT_TRUE(db->update_job_progress("a", 12, JobStatus::Copying));
    EXPECT_FALSE(db->update_job_progress("a", 13, JobStatus::Copying));
    // A different statement must be able to commit right after the failed one; a transaction left
    // open by the failure would be in its way.
    ASSERT_TRUE(db->complete_job("a", 2048, "00ab", "00ab"));

    // A checkpoint that empties the log is refused (busy) while any reader is left.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database_path().c_str(), &other), SQLITE_OK);
    // A connection learns that the file is in WAL mode on its first read; before that a checkpoint does nothing.
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Truncating cuts the log file to zero bytes, so its size confirms what the return code says.
    EXPECT_EQ(std::filesystem::file_size(database_path().string() + "-wal"), 0u);

    ASSERT_TRUE(db->update_job_progress("a", 14, JobStatus::Verifying));
    EXPECT_EQ(column("SELECT status || ' ' || bytes_transferred FROM transfer_jobs WHERE id = 'a'"), "VERIFYING 14");
}

// A write handed to `later` may still be queued when its caller goes on; whatever uses the
// database afterwards, reads and synchronous writes alike, must find it done, in order.
TEST_F(DatabaseTest, QueuedWritesRunInOrderBeforeAnythingAskedAfterThem) {
    // Uses a gate to keep the queue full, so that order and waiting are certain and do not depend
    // on how fast the queue runs.
    ASSERT_TRUE(db->insert_batch(batch("b")));
    ASSERT_TRUE(db->insert_job(job("a", "b")));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    db->later([&] { released.wait(); });   // holds the queue until the writes below are queued
    // Filled by the queued writes and read only after `read` has returned, by which time they have
    // all run.
    std::vector<int> order;
    for (int i = 1; i <= 50; ++i)
        db->later([&, i] {
            ASSERT_TRUE(db->update_job_progress("a", static_cast<std::uint64_t>(i), JobStatus::Copying));
            order.push_back(i);
        });
    // A queued write uses the database as any caller does, without waiting on itself.
    db->later([&] { ASSERT_TRUE(db->update_job_progress("a", 51, JobStatus::Verifying)); });
    // The read runs on another thread because it has to block while the queue is held; on this
    // thread it would keep the gate from ever being opened.
    auto read = std::async(std::launch::async, [&] { return column("SELECT status || ' ' || bytes_transferred FROM transfer_jobs"); });
    // A read that did not wait would be ready within this time. This is an EXPECT on purpose:
    // leaving the test here, with the gate still closed, would hang in the destructor of `read`,
    // which waits for its task.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    // The status and the 51 come from the last queued write, so the read waited for the whole
    // queue and not just for the writes that were first in it.
    EXPECT_EQ(read.get(), "VERIFYING 51");
    // The 51st write does not add itself to the list.
    ASSERT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    // A synchronous write after a queued one lands after it.
    db->later([&] { ASSERT_TRUE(db->update_job_progress("a", 52, JobStatus::Verifying)); });
    ASSERT_TRUE(db->fail_job("a", "runtime error: x"));
    // fail_job leaves the bytes alone, so both writes can be seen: 52 from the queued one and
    // FAILED from the later one. In the opposite order the status would be VERIFYING.
    EXPECT_EQ(column("SELECT status || ' ' || bytes_transferred FROM transfer_jobs"), "FAILED 52");

    // Writes still queued when the database closes are written first.
    Database* closing = db.get();
    // Captures a plain pointer: a copied shared_ptr would keep the database alive past the reset,
    // and reading the fixture's `db` inside the write could find it already empty.
    closing->later([closing] { ASSERT_TRUE(closing->update_job_progress("a", 53, JobStatus::Copying)); });
    db.reset();
    auto reopened = Database::open(database_path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(sql_rows(**reopened, "SELECT bytes_transferred FROM transfer_jobs"), (SqlRows{{"53"}}));
}

// Queued writes that wait together share one commit, and what they do besides writing follows
// it. A run whose transaction is rolled back part way is written again one write at a time, and
// each write's effects happen once, as that write's own commit decides.
TEST_F(DatabaseTest, GatheredWritesShareOneCommitAndARolledBackRunIsWrittenAgainOneByOne) {
    // Two jobs are used so that a write to c can be told from the writes to a when the run is
    // rolled back.
    ASSERT_TRUE(db->insert_batch(batch("b")));
    ASSERT_TRUE(db->insert_job(job("a", "b")));
    ASSERT_TRUE(db->insert_job(job("c", "b")));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database_path().c_str(), &other), SQLITE_OK);
    // Reads through the other connection, which sees nothing that is not yet committed. The
    // statement is finalized on each call, so no old snapshot remains and the next call sees the
    // newest commit. A missing row gives -1.
    auto committed = [&](const char* id) {
        sqlite3_stmt* read = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(other, "SELECT bytes_transferred FROM transfer_jobs WHERE id = ?1", -1, &read, nullptr),
                  SQLITE_OK);
        // SQLITE_STATIC makes no copy of the text; the id outlives the statement, which is
        // finalized before this returns.
        sqlite3_bind_text(read, 1, id, -1, SQLITE_STATIC);
        const int bytes = sqlite3_step(read) == SQLITE_ROW ? sqlite3_column_int(read, 0) : -1;
        sqlite3_finalize(read);
        return bytes;
    };
    // Holds the queue until the writes of one run are all queued behind it.
    auto hold = [&] {
        // Both promises are shared because the queued function outlives this call: it still needs
        // them after `hold` has returned.
        auto started = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        db->later([started, gate = release->get_future().share()] {
            started->set_value();
            gate.wait();
        });
        // Returns only once the holding function is running. What is queued from here on waits
        // behind it and is picked up after the release.
        started->get_future().wait();
        return release;
    };
    // What one queued write left behind: the bytes it asked for, whether its update succeeded, and
    // what the other connection saw for job a at the moment the effect ran.
    struct Effect {
        int write;
        bool written;
        int committed_a;
    };
    std::vector<Effect> effects;
    auto queue_write = [&](const char* id, int bytes) {
        // The id and the bytes are captured by value, since these parameters are gone by the time
        // the write runs.
        db->later([&, id, bytes] {
            const bool written = db->update_job_progress(id, static_cast<std::uint64_t>(bytes), JobStatus::Copying).has_value();
            // `written` is carried along by value, so the effect reports the attempt it belongs
            // to. An attempt that is rolled back and repeated makes a new effect with a result of
            // its own.
            db->after_commit([&, bytes, written] { effects.push_back({bytes, written, committed("a")}); });
        });
    };

    auto release = hold();
    for (int bytes = 1; bytes <= 5; ++bytes) queue_write("a", bytes);
    release->set_value();
    // `effects` is filled while the queue runs, so it is read only after this wait.
    db->wait_for_writes();
    // Another connection already finds the last of the five when the first one's effect runs.
    ASSERT_EQ(effects.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(effects[i].write, i + 1);
        EXPECT_TRUE(effects[i].written);
        // Had each write been committed alone, with its effect following directly, the first
        // effect would have seen 1 and the second 2.
        EXPECT_EQ(effects[i].committed_a, 5);
    }

    // RAISE(ROLLBACK) undoes the whole open transaction, as a full disk or an I/O error would.
    sql_exec(*db, "CREATE TRIGGER refuse BEFORE UPDATE OF bytes_transferred ON transfer_jobs WHEN NEW.bytes_transferred = 13 "
                  "BEGIN SELECT RAISE(ROLLBACK, 'no'); END");
    // The first run's entries go, so that the counts and positions below speak of the second run
    // only.
    effects.clear();
    release = hold();
    queue_write("a", 11);
    // Traced: 11 is written, then 13 rolls the transaction back and takes 11 with it. Written
    // again one by one, 11 commits, 13 is refused and 12 commits on the other job.
    queue_write("a", 13);
    queue_write("c", 12);
    release->set_value();
    db->wait_for_writes();
    // Three entries and not four or more: the effect that 11 registered in the rolled-back attempt
    // was dropped, and only the one from its repeat ran.
    ASSERT_EQ(effects.size(), 3u);
    EXPECT_EQ(effects[0].write, 11);
    EXPECT_TRUE(effects[0].written);
    // The other connection already sees 11 here, so the effect followed the write's own commit;
    // before it, 5 from the first run would still be there.
    EXPECT_EQ(effects[0].committed_a, 11);
    EXPECT_EQ(effects[1].write, 13);
    // The effect of a refused write runs too and is given the failure, so a caller can act on it.
    EXPECT_FALSE(effects[1].written);
    EXPECT_EQ(effects[2].write, 12);
    EXPECT_TRUE(effects[2].written);
    EXPECT_EQ(committed("c"), 12);
    sqlite3_close(other);

    // Outside a queued write, an effect runs at once.
    bool ran = false;
    db->after_commit([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A key that is not there is no error, neither for the read, which succeeds with nothing in it,
// nor for the delete.
TEST_F(DatabaseTest, MetadataReadsWritesReplacesAndDeletes) {
    auto missing = db->get_metadata("cloud_instances_seeded");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    ASSERT_TRUE(db->set_metadata("cloud_instances_seeded", "true"));
    ASSERT_TRUE(db->set_metadata("cloud_instances_seeded", "again"));
    EXPECT_EQ(*db->get_metadata("cloud_instances_seeded"), "again");
    ASSERT_TRUE(db->delete_metadata_leaving_no_copy("cloud_instances_seeded"));
    EXPECT_FALSE(*db->get_metadata("cloud_instances_seeded"));
    EXPECT_TRUE(db->delete_metadata_leaving_no_copy("never there"));

    // Text columns in SQLite accept a blob. The read must refuse it and name the type it found,
    // not pass the bytes on as text.
    sql_exec(*db, "INSERT INTO app_metadata VALUES ('bytes', x'00ff')");
    auto bytes = db->get_metadata("bytes");
    ASSERT_FALSE(bytes);
    EXPECT_THAT(error_text(bytes.error()), StartsWith("Eroare citire metadata: Invalid column type Blob"));
}

// A second insert under the same id replaces every other column but leaves the creation time of
// the first.
TEST_F(DatabaseTest, CloudInstanceUpsertKeepsCreatedAt) {
    CloudInstance first{.id = "cloud-1", .name = "Drive", .provider_type = "gdrive", .root_folder_id = "root",
                        .keychain_ref = "ref-1", .created_at = "2025-01-01 08:00:00"};
    ASSERT_TRUE(db->insert_cloud_instance(first));
    // The empty root folder is part of the test: it must clear the old "root", so a missing value
    // means none and not "keep what was there".
    CloudInstance second{.id = "cloud-1", .name = "Arhivă", .provider_type = "s3", .root_folder_id = std::nullopt,
                         .keychain_ref = "ref-2", .created_at = "2026-06-06 06:06:06"};
    ASSERT_TRUE(db->insert_cloud_instance(second));
    auto found = db->get_cloud_instance_by_id("cloud-1");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->name, "Arhivă");
    EXPECT_EQ((*found)->provider_type, "s3");
    EXPECT_EQ((*found)->root_folder_id, std::nullopt);
    EXPECT_EQ((*found)->keychain_ref, "ref-2");
    EXPECT_EQ((*found)->created_at, "2025-01-01 08:00:00");
    auto none = db->get_cloud_instance_by_id("cloud-2");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // The last value is created_at. A NULL in this required column is an error, unlike a NULL in
    // root_folder_id.
    sql_exec(*db, "INSERT INTO cloud_instances VALUES ('cloud-3', 'x', 'gdrive', NULL, 'r', NULL)");
    auto broken = db->get_cloud_instance_by_id("cloud-3");
    ASSERT_FALSE(broken);
    EXPECT_THAT(error_text(broken.error()), StartsWith("Eroare citire cloud instance: Invalid column type Null"));
}

// The older instance is inserted first, so a listing in insertion order would fail the check.
TEST_F(DatabaseTest, CloudInstancesListNewestFirstAndAnUnreadableRowNamesARequiredColumn) {
    sql_exec(*db, R"sql(
        INSERT INTO cloud_instances VALUES
          ('cloud-old', 'Vechi', 'gdrive', NULL, 'r-1', '2025-01-01 08:00:00'),
          ('cloud-new', 'Nou', 's3', 'root', 'r-2', '2026-01-01 08:00:00');
    )sql");
    auto listed = db->get_cloud_instances();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "cloud-new");
    EXPECT_EQ((*listed)[0].root_folder_id, "root");
    EXPECT_EQ((*listed)[1].id, "cloud-old");
    EXPECT_EQ((*listed)[1].root_folder_id, std::nullopt);

    // Broken in an optional and a required column: both readings name the required one.
    sql_exec(*db, "UPDATE cloud_instances SET root_folder_id = x'00', keychain_ref = x'00' WHERE id = 'cloud-old'");
    const std::string broken = "Eroare citire cloud instance: Invalid column type Blob at index: 4, name: keychain_ref";
    auto all = db->get_cloud_instances();
    ASSERT_FALSE(all);
    EXPECT_EQ(error_text(all.error()), broken);
    auto one = db->get_cloud_instance_by_id("cloud-old");
    ASSERT_FALSE(one);
    EXPECT_EQ(error_text(one.error()), broken);

    // The delete works on a row that can no longer be read, and its value says whether a row was
    // there: true the first time, false the second.
    auto deleted = db->delete_cloud_instance("cloud-old");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(*deleted);
    auto again = db->delete_cloud_instance("cloud-old");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// Rows that a full disk refused are written once it has room, as the writes in their order
// would have left them: a column written since is not overwritten by an older ask, and one not
// written since is not lost. Each case runs on a data folder of its own on a small tmpfs.
TEST(DatabaseFullDisk, RefusedRowsAreWrittenOnceThereIsRoomAsTheirWritesInOrderWouldHave) {
    // One write, and whether the disk is full while it runs.
    struct Step {
        bool full;
        std::function<Result<>(Database&)> write;
    };
    // The steps run in order on one database. Once there is room again and the refused rows are
    // saved, the query must give `expected`.
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string query;
        SqlRows expected;
    };
    const std::string jobs = "SELECT id, status, bytes_transferred, source_hash, destination_hash, error_message, "
                             "destination_path FROM transfer_jobs ORDER BY id";
    const std::string batches = "SELECT status, completed_at IS NOT NULL FROM transfer_batches";
    // The inner function captures by value because it is stored in a case and called long after
    // this one has returned.
    const auto progress = [](std::uint64_t bytes, JobStatus status) {
        return [=](Database& d) { return d.update_job_progress("j", bytes, status); };
    };
    const auto complete = [](Database& d) { return d.complete_job("j", 10, "5e", "5e"); };
    // In the fourth case, progress 4 is refused and the end with 10 bytes is then written with
    // room; the kept progress must not bring COPYING and 4 back. In the batch cases, a pause asked
    // after COMPLETED or PARTIAL must leave that status, since update_running_batch_status is only
    // for a batch still running, and of pause, resume and pause the last one counts.
    const Case cases[] = {
        {"a job's end", {{true, progress(4, JobStatus::Copying)}, {true, complete}}, jobs,
         {{"j", "COMPLETED", "10", "5e", "5e", "NULL", "/Backup/A001.MOV"}, {"k", "QUEUED", "0", "NULL", "NULL", "NULL", "/Backup/A001.MOV"}}},
        {"a failure", {{true, [](Database& d) { return d.fail_job("j", "runtime error: x"); }}}, jobs,
         {{"j", "FAILED", "0", "NULL", "NULL", "runtime error: x", "/Backup/A001.MOV"}, {"k", "QUEUED", "0", "NULL", "NULL", "NULL", "/Backup/A001.MOV"}}},
        {"an end and the next start", {{true, [](Database& d) { return d.complete_job_and_start("j", 10, "5e", "5e", "k"); }}}, jobs,
         {{"j", "COMPLETED", "10", "5e", "5e", "NULL", "/Backup/A001.MOV"}, {"k", "COPYING", "0", "NULL", "NULL", "NULL", "/Backup/A001.MOV"}}},
        {"a refused progress under an end written since", {{true, progress(4, JobStatus::Copying)}, {false, complete}}, jobs,
         {{"j", "COMPLETED", "10", "5e", "5e", "NULL", "/Backup/A001.MOV"}, {"k", "QUEUED", "0", "NULL", "NULL", "NULL", "/Backup/A001.MOV"}}},
        {"a refused end beside a new name written since",
         {{true, complete}, {false, [](Database& d) { return d.update_job_destination("j", "/Backup/A001 (2).MOV"); }}}, jobs,
         {{"j", "COMPLETED", "10", "5e", "5e", "NULL", "/Backup/A001 (2).MOV"}, {"k", "QUEUED", "0", "NULL", "NULL", "NULL", "/Backup/A001.MOV"}}},
        {"a stage queued behind the caller",
         {{true, [](Database& d) {
               // Queued writes have no caller to answer to, so their results are dropped here and
               // the rows alone tell. The later one, 7 bytes and VERIFYING, must win.
               d.later([&d] { (void)d.update_job_progress("j", 3, JobStatus::Copying); });
               d.later([&d] { (void)d.update_job_progress("j", 7, JobStatus::Verifying); });
               // Without this wait the step could end, and the disk get room again, before the
               // queued writes had been refused.
               d.wait_for_writes();
               return Result<>{};
           }}},
         jobs,
         {{"j", "VERIFYING", "7", "NULL", "NULL", "NULL", "/Backup/A001.MOV"}, {"k", "QUEUED", "0", "NULL", "NULL", "NULL", "/Backup/A001.MOV"}}},
        {"a pause asked after the end",
         {{true, [](Database& d) { return d.update_batch_status("b", BatchStatus::Completed); }},
          {true, [](Database& d) { return d.update_running_batch_status("b", BatchStatus::Paused); }}},
         batches, {{"COMPLETED", "1"}}},
        {"a refused pause under an end written since",
         {{true, [](Database& d) { return d.update_running_batch_status("b", BatchStatus::Paused); }},
          {false, [](Database& d) { return d.update_batch_status("b", BatchStatus::Partial); }}},
         batches, {{"PARTIAL", "0"}}},
        {"a pause and a resume", 
         {{true, [](Database& d) { return d.update_running_batch_status("b", BatchStatus::Paused); }},
          {true, [](Database& d) { return d.update_running_batch_status("b", BatchStatus::InProgress); }},
          {true, [](Database& d) { return d.update_running_batch_status("b", BatchStatus::Paused); }}},
         batches, {{"PAUSED", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        // Mounted inside the home before the database is opened, so the data folder is created on
        // the small file system. It is declared after `home` and before `opened`, so the database
        // closes first, then the mount goes, then the home.
        testing::TmpfsMount library(4 * 1024 * 1024, home.path() / "Library");
        ASSERT_TRUE(library.mounted());
        auto opened = Database::open(database_path());
        ASSERT_TRUE(opened) << opened.error().display();
        Database& d = **opened;
        ASSERT_TRUE(d.migrate());
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> told;
        bool whole = false;
        // The test waits on `whole` and counts the messages in `told`. Both are touched only under
        // the mutex, since the listener may be called from another thread than the test's.
        d.set_history_listener({
            .unsaved = [&](const std::string& text) { std::lock_guard lock(mutex); told.push_back(text); },
            .saved = [&](const std::vector<std::string>&, const std::vector<std::string>&) {
                std::lock_guard lock(mutex);
                whole = true;
                changed.notify_all();
            },
        });
        ASSERT_TRUE(d.insert_batch({.id = "b", .name = "Card A", .status = BatchStatus::InProgress, .created_at = "2026-01-02 03:04:05"}));
        for (const char* id : {"j", "k"})
            ASSERT_TRUE(d.insert_job({.id = id, .batch_id = "b", .file_name = "A001.MOV", .media_type = "video",
                                      .source_path = "/Volumes/CARD/A001.MOV", .destination_type = "local",
                                      .destination_path = "/Backup/A001.MOV", .file_size = 10, .hash_algorithm = "XXH64",
                                      .updated_at = "2026-01-02 03:04:05"}));
        // The rows before any step, for the comparison while the disk is still full.
        const auto before = sql_rows(d, c.query);
        const auto filler = library.path() / "filler";
        bool full = false;
        for (const auto& step : c.steps) {
            // The disk is filled only on the change from room to full, so full steps in a row
            // share one filler file.
            if (step.full && !full) {
                ASSERT_TRUE(testing::fill_up(filler));
            }
            if (!step.full && full) std::filesystem::remove(filler);
            full = step.full;
            // A refused row is kept: the write answers as written.
            EXPECT_TRUE(step.write(d));
        }
        // Comparing with `before` is valid because in each case that ends full, every step ran
        // full. It proves that the writes were really refused, without which the case would test
        // nothing.
        if (c.steps.back().full) {
            EXPECT_EQ(sql_rows(d, c.query), before) << "the disk took a write after all";
        }
        // A case whose last step had room has removed the file already; removing a missing file is
        // no error.
        std::filesystem::remove(filler);
        std::unique_lock lock(mutex);
        // The predicate covers a notification that came before the wait began. The minute only
        // bounds a database that never saves its rows.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return whole; }));
        // One message for the whole spell, even in the case where three writes in a row were
        // refused.
        EXPECT_EQ(told.size(), 1u);
        // The listener takes the same mutex, so it is released before the database is used again.
        lock.unlock();
        EXPECT_EQ(sql_rows(d, c.query), c.expected);
    }
}

// Adds stored history to the fixture: b-old with jobs j-a and j-b, b-new with j-c, and b-odd,
// which has no jobs and a status text that no batch status matches.
class HistoryTest : public DatabaseTest {
protected:
    // The base comes first, since the rows need an open and migrated database.
    void SetUp() override {
        DatabaseTest::SetUp();
        testing::insert_history_rows(*db);
    }
};

TEST_F(HistoryTest, BatchesComeNewestFirstAndOfOneSecondTheLastStartedFirst) {
    auto batches = db->get_transfer_batches();
    ASSERT_TRUE(batches) << batches.error().display();
    ASSERT_EQ(batches->size(), 3u);
    // Refers into the first listing, which is replaced further down, so it must not be used after
    // that.
    const auto& b_new = (*batches)[0];
    EXPECT_EQ(b_new.id, "b-new");
    EXPECT_EQ(b_new.source_volume, std::nullopt);
    EXPECT_EQ(b_new.completed_at, std::nullopt);
    EXPECT_EQ((*batches)[1].status, BatchStatus::Queued);   // CANCELLED is no batch status
    EXPECT_EQ((*batches)[2].completed_at, "2026-01-01 11:00:00");

    // The three new batches share one creation second, so the time alone cannot order them; the
    // one inserted last has to come first.
    sql_exec(*db, R"sql(
        INSERT INTO transfer_batches VALUES
          ('s-1', 'Ingest', NULL, 'IN_PROGRESS', 1, 1, '2026-03-01 08:00:00', NULL),
          ('s-2', 'Backup', NULL, 'IN_PROGRESS', 1, 1, '2026-03-01 08:00:00', NULL),
          ('s-3', 'Arhivă', NULL, 'IN_PROGRESS', 1, 1, '2026-03-01 08:00:00', NULL);
    )sql");
    batches = db->get_transfer_batches();
    ASSERT_TRUE(batches) << batches.error().display();
    std::vector<std::string> ids;
    for (const auto& b : *batches) ids.push_back(b.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s-3", "s-2", "s-1", "b-new", "b-odd", "b-old"}));
}

// The two listings are ordered by different rules: one batch gives its jobs as they were inserted,
// all batches together give the latest update first.
TEST_F(HistoryTest, JobsOfABatchComeInInsertionOrderAndAllJobsByLatestUpdate) {
    auto ids_of = [](const std::vector<TransferJob>& jobs) {
        std::vector<std::string> ids;
        for (const auto& j : jobs) ids.push_back(j.id);
        return ids;
    };
    auto of_batch = db->get_transfer_jobs("b-old");
    ASSERT_TRUE(of_batch);
    EXPECT_EQ(ids_of(*of_batch), (std::vector<std::string>{"j-a", "j-b"}));
    EXPECT_EQ((*of_batch)[1].cloud_folder_id, "folder-9");
    EXPECT_EQ((*of_batch)[1].source_hash, std::nullopt);

    auto all = db->get_transfer_jobs(std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"j-c", "j-a", "j-b"}));
    EXPECT_EQ((*all)[0].status, JobStatus::Queued);   // IN_PROGRESS is no job status

    // An empty text is a batch id that matches nothing. Only an absent id means every batch, so
    // the two must not be confused.
    for (const char* none : {"", "b-odd", "missing"}) {
        auto empty = db->get_transfer_jobs(std::string(none));
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty()) << none;
    }
}

// The ids asked for act as a filter: their own order has no effect on the result, and an id that
// is unknown or belongs to another batch is silently left out.
TEST_F(HistoryTest, ListedJobIdsNarrowTheListingAndKeepItsOrder) {
    using Ids = std::vector<std::string>;
    struct Case {
        std::optional<std::string> batch;
        Ids asked;
        Ids listed;
    };
    // An empty list of ids gives no jobs, while leaving the argument out, as the test above does,
    // gives them all.
    const Case cases[] = {
        {"b-old", {"j-b", "missing", "j-a"}, {"j-a", "j-b"}},   // insertion order, unknown ids left out
        {"b-old", {"j-c"}, {}},                                  // a job of another batch is not listed
        {"b-old", {}, {}},
        {std::nullopt, {"j-b", "j-c"}, {"j-c", "j-b"}},          // every batch: latest update first
        {"b-old", {"j-a') OR 1=1 --"}, {}},                      // an id is only ever a value
    };
    for (const auto& c : cases) {
        auto jobs = db->get_transfer_jobs(c.batch, c.asked);
        ASSERT_TRUE(jobs) << jobs.error().display();
        Ids ids;
        for (const auto& j : *jobs) ids.push_back(j.id);
        EXPECT_EQ(ids, c.listed) << ::testing::PrintToString(c.asked);
    }
}

// One bad row makes the listing an error rather than leaving the row out, so a caller never takes
// a shortened history for the whole one.
TEST_F(HistoryTest, AnUnreadableRowFailsTheWholeListing) {
    struct Case {
        const char* damage;
        // Chooses which of the two listings has to report the damage.
        bool jobs;
        const char* error;
    };
    // The index is the column's position counted from zero, and the name is the column as
    // selected, hence the CAST around the two times. 'many' can be stored in an integer column
    // because SQLite keeps text it cannot convert.
    const Case cases[] = {
        {"UPDATE transfer_batches SET created_at = NULL WHERE id = 'b-odd'", false,
         "Eroare citire batch: Invalid column type Null at index: 6, name: CAST(created_at AS TEXT)"},
        {"UPDATE transfer_batches SET total_files = 'many' WHERE id = 'b-odd'", false,
         "Eroare citire batch: Invalid column type Text at index: 4, name: total_files"},
        {"UPDATE transfer_batches SET source_volume = x'00' WHERE id = 'b-odd'", false,
         "Eroare citire batch: Invalid column type Blob at index: 2, name: source_volume"},
        {"UPDATE transfer_jobs SET file_name = x'00' WHERE id = 'j-c'", true,
         "Eroare citire job: Invalid column type Blob at index: 2, name: file_name"},
        {"UPDATE transfer_jobs SET source_hash = x'00' WHERE id = 'j-c'", true,
         "Eroare citire job: Invalid column type Blob at index: 12, name: source_hash"},
        {"UPDATE transfer_jobs SET updated_at = NULL WHERE id = 'j-c'", true,
         "Eroare citire job: Invalid column type Null at index: 15, name: CAST(updated_at AS TEXT)"},
        {"UPDATE transfer_jobs SET bytes_transferred = NULL WHERE id = 'j-c'", true,
         "Eroare citire job: Invalid column type Null at index: 9, name: bytes_transferred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        // Each damage is made inside a savepoint and undone afterwards, so the next case begins
        // with whole rows and its error can only come from its own damage.
        sql_exec(*db, "SAVEPOINT damage");
        sql_exec(*db, c.damage);
        if (c.jobs) {
            auto jobs = db->get_transfer_jobs(std::nullopt);
            ASSERT_FALSE(jobs);
            EXPECT_EQ(error_text(jobs.error()), c.error);
        } else {
            auto batches = db->get_transfer_batches();
            ASSERT_FALSE(batches);
            EXPECT_EQ(error_text(batches.error()), c.error);
        }
        sql_exec(*db, "ROLLBACK TO damage");
        // ROLLBACK TO undoes the changes but leaves the savepoint open; the release ends it.
        sql_exec(*db, "RELEASE damage");
    }
}

// Tries the clearing with the same batch in each of the three unfinished statuses, and then once
// more after it has ended.
TEST_F(HistoryTest, ClearingKeepsTheRowsOfEveryBatchStillUnderWay) {
    // b-odd's stored text reads as QUEUED but names no batch status: it is history like the others.
    for (const auto status : {BatchStatus::InProgress, BatchStatus::Paused, BatchStatus::Queued}) {
        SCOPED_TRACE(std::string(status_text(status)));
        // A savepoint outside a transaction opens one, so the clearing here runs inside a
        // transaction and has to work there too.
        sql_exec(*db, "SAVEPOINT clear");
        ASSERT_TRUE(db->update_batch_status("b-new", status));
        ASSERT_TRUE(db->clear_all_transfers());
        // Batches and jobs are listed in one result: of the three batches and their jobs, only
        // b-new and its j-c remain.
        EXPECT_EQ(sql_rows(*db, "SELECT id FROM transfer_batches UNION ALL SELECT id FROM transfer_jobs"),
                  (SqlRows{{"b-new"}, {"j-c"}}));
        // The running batch's later writes still find their rows.
        EXPECT_TRUE(db->update_job_progress("j-c", 50, JobStatus::Copying));
        EXPECT_TRUE(db->update_batch_status("b-new", BatchStatus::Completed));
        EXPECT_EQ(sql_rows(*db, "SELECT bytes_transferred, status FROM transfer_jobs"), (SqlRows{{"50", "COPYING"}}));
        EXPECT_EQ(sql_rows(*db, "SELECT status FROM transfer_batches"), (SqlRows{{"COMPLETED"}}));
        // Once it ended, the next clearing takes it too.
        ASSERT_TRUE(db->clear_all_transfers());
        EXPECT_EQ(sql_rows(*db, "SELECT (SELECT count(*) FROM transfer_jobs), (SELECT count(*) FROM transfer_batches)"),
                  (SqlRows{{"0", "0"}}));
        sql_exec(*db, "ROLLBACK TO clear");
        sql_exec(*db, "RELEASE clear");
    }
}

// Shows the order of the clearing: jobs first, then batches. A failure in the first step ends it
// before any batch is touched.
TEST_F(HistoryTest, AFailedJobDeleteLeavesTheBatchesAndAFailedBatchDeleteReportsItself) {
    sql_exec(*db, "CREATE TRIGGER keep_jobs BEFORE DELETE ON transfer_jobs BEGIN SELECT RAISE(ABORT, 'oprit'); END");
    auto kept = db->clear_all_transfers();
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().display(), "runtime error: Eroare stergere transfer_jobs: oprit");
    EXPECT_EQ(sql_rows(*db, "SELECT count(*) FROM transfer_batches"), (SqlRows{{"3"}}));

    sql_exec(*db, "DROP TRIGGER keep_jobs");
    // The first trigger had to go, or the clearing would never reach the batches.
    sql_exec(*db, "CREATE TRIGGER keep_batches BEFORE DELETE ON transfer_batches BEGIN SELECT RAISE(ABORT, 'oprit'); END");
    auto half = db->clear_all_transfers();
    ASSERT_FALSE(half);
    EXPECT_EQ(error_text(half.error()), "Eroare stergere transfer_batches: oprit");
    // The jobs deleted before the batch step failed stay deleted, so an error from the clearing
    // does not mean that nothing was removed.
    EXPECT_EQ(sql_rows(*db, "SELECT count(*) FROM transfer_jobs"), (SqlRows{{"0"}}));
}

// Each failure has to name the step it happened in: making the folder, opening the file, or
// running the migration.
TEST(DatabaseOpen, FailuresNameTheStepAndTheCause) {
    testing::TempHome home;
    // The database path is a folder: SQLite cannot open it.
    std::filesystem::create_directories(database_path());
    auto as_folder = Database::open(database_path());
    ASSERT_FALSE(as_folder);
    EXPECT_EQ(as_folder.error().display(),
              "runtime error: Eroare deschidere DB: unable to open database file: " + database_path().string());

    // The folder cannot be made: a file stands where it should be.
    std::ofstream(home.path() / "plain-file") << "x";
    auto no_folder = Database::open(home.path() / "plain-file" / "sub" / "app_data.db");
    ASSERT_FALSE(no_folder);
    // The folder `sub` would have to be made inside a plain file, which the system refuses with
    // error 20, ENOTDIR.
    EXPECT_EQ(error_text(no_folder.error()), "Eroare creare director DB: Not a directory (os error 20)");

    // The length is given because the text contains a NUL: without it the string would end after
    // "a" and name an ordinary file. The six characters are a, NUL, b, dot, d and b.
    auto nul = Database::open(home.path() / std::string("a\0b.db", 6));
    ASSERT_FALSE(nul);
    EXPECT_THAT(error_text(nul.error()), StartsWith("Eroare deschidere DB: "));

    // A file that is not a database opens (SQLite reads lazily) and fails the migration.
    std::ofstream(home.path() / "garbage.db") << std::string(4096, 'g');
    auto garbage = Database::open(home.path() / "garbage.db");
    // A successful open is therefore no proof that the file is a database; callers learn that from
    // migrate().
    ASSERT_TRUE(garbage);
    auto migrated = (*garbage)->migrate();
    ASSERT_FALSE(migrated);
    EXPECT_EQ(error_text(migrated.error()), "Eroare rulare migrare SQLite: file is not a database");
}

// Each status must survive the way to text and back, since the text is what the tables store.
// Unknown text reads as Queued and is not an error.
TEST(StatusText, ReadsBackExactlyAndUnknownTextsAsQueued) {
    EXPECT_EQ(status_text(BatchStatus::InProgress), "IN_PROGRESS");
    EXPECT_EQ(status_text(JobStatus::Cancelled), "CANCELLED");
    for (auto s : {BatchStatus::Queued, BatchStatus::InProgress, BatchStatus::Paused, BatchStatus::Completed,
                   BatchStatus::Failed, BatchStatus::Partial})
        EXPECT_EQ(batch_status_from_text(status_text(s)), s);
    for (auto s : {JobStatus::Queued, JobStatus::Copying, JobStatus::Verifying, JobStatus::Paused, JobStatus::Waiting,
                   JobStatus::Completed, JobStatus::Failed, JobStatus::Cancelled})
        EXPECT_EQ(job_status_from_text(status_text(s)), s);
    // CANCELLED exists for jobs only and IN_PROGRESS for batches only, so each is unknown to the
    // other reader. The match is exact: lower case is not recognized.
    EXPECT_EQ(batch_status_from_text("CANCELLED"), BatchStatus::Queued);
    EXPECT_EQ(batch_status_from_text("completed"), BatchStatus::Queued);
    EXPECT_EQ(job_status_from_text("IN_PROGRESS"), JobStatus::Queued);
    EXPECT_EQ(job_status_from_text(""), JobStatus::Queued);
}

// The text has the form of SQLite's CURRENT_TIMESTAMP, so times from the program and from a column
// default sort together as plain text.
TEST(Timestamp, FormatsUtcSecondsAsSqliteDoes) {
    // A negative count gives the epoch itself. 2000 is a leap year, being divisible by 400, while
    // 2100 is not, so its 1 March follows 28 February. The last entry is the final second that
    // fits a year of four digits.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01 00:00:00"},
        {-5, "1970-01-01 00:00:00"},
        {951825600, "2000-02-29 12:00:00"},
        {4107542400, "2100-03-01 00:00:00"},
        {1709190309, "2024-02-29 07:05:09"},
        {1767225599, "2025-12-31 23:59:59"},
        {253402300799, "9999-12-31 23:59:59"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(timestamp_text(seconds), text) << seconds;
    // The current time cannot be compared with a fixed text, so only its form is checked.
    EXPECT_THAT(now_timestamp_text(), ::testing::MatchesRegex("2[0-9]{3}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

}  // namespace
}  // namespace tarnel::db
