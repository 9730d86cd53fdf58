/*
 * Runs the history queries and their commands against a real migrated database, seeded before each
 * test with three batches and three jobs. Listings are turned into JSON or lists of ids and
 * compared whole, so order, nulls and field names count as much as values. Tests that need trouble
 * make it in SQL: they damage a row, or add a trigger that blocks a delete, then look at the error
 * and at what remains in the tables. The command test comes at the same queries from outside, with
 * JSON arguments and an app state that at first holds no database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/test_app.hpp"
#include "transfer/history.hpp"

namespace tarnel::transfer {
namespace {

using testing::sql_exec;

// Goes through to_json so that a comparison of the dumped text also pins the key names and their
// order. Starting from Json::array() makes an empty listing come out as [] and not null.
Json as_json(const auto& records) {
    Json array = Json::array();
    for (const auto& r : records) array.push_back(to_json(r));
    return array;
}

// Gives the message without the "runtime error: " prefix that display() puts before it. std::get
// throws if the error holds another alternative, so an error of the wrong kind fails the test too.
std::string error_text(const AppError& error) { return std::get<RuntimeError>(error.value()).text; }

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = *db::Database::open(db::database_path());
        // The tables must exist before the inserts below. A fatal failure here makes GoogleTest
        // skip the test body.
        ASSERT_TRUE(db->migrate());
        // Rows as earlier runs left them: a status no table knows, NULL optional columns, a
        // batch reset by the start-up clean-up, jobs out of insertion order by update time.
        sql_exec(*db, R"sql(
            INSERT INTO transfer_batches VALUES
              ('b-old', 'Card "A"', 'EOS_DIGITAL', 'COMPLETED', 2, 300, '2026-01-01 10:00:00', '2026-01-01 11:00:00'),
              ('b-new', 'Nuntă', NULL, 'PARTIAL', 1, 100, '2026-02-01 09:00:00', NULL),
              ('b-odd', 'x', NULL, 'CANCELLED', 0, 0, '2026-01-15 00:00:00', NULL);
            INSERT INTO transfer_jobs VALUES
              ('j-a', 'b-old', 'A001.MOV', 'video', '/Volumes/A/A001.MOV', 'local', '/d/A001.MOV', NULL,
               200, 200, 'COMPLETED', 'SHA256', 'ab', 'ab', NULL, '2026-01-01 10:30:00', NULL),
              ('j-b', 'b-old', 'B.WAV', 'audio', '/Volumes/A/B.WAV', 'cloud', '/Proiecte/B.WAV', 'cloud-1',
               100, 40, 'FAILED', 'MD5', NULL, NULL, 'runtime error: Transfer anulat', '2026-01-01 10:10:00', 'folder-9'),
              ('j-c', 'b-new', 'c.jpg', 'photo', '/c.jpg', 'local', '/d/c.jpg', NULL,
               100, 0, 'IN_PROGRESS', 'XXH64', NULL, NULL, NULL, '2026-02-01 12:00:00', NULL);
        )sql");
    }

    // Declared before db, so it is built before SetUp asks for the database path and is destroyed
    // only after the fixture has let go of its handle.
    testing::TempHome home;
    std::shared_ptr<db::Database> db;
};

TEST_F(HistoryTest, BatchesComeNewestFirstWithNullsAndTheStatusReadBack) {
    auto batches = get_transfer_batches(*db);
    ASSERT_TRUE(batches) << batches.error().display();
    // The stored order is old, new, odd, so newest first has to come from the creation time. The
    // unknown status CANCELLED of b-odd reads back as QUEUED instead of failing the listing, and a
    // NULL column becomes a JSON null.
    EXPECT_EQ(as_json(*batches).dump(),
              R"([{"id":"b-new","name":"Nuntă","sourceVolume":null,"status":"PARTIAL","totalFiles":1,"totalBytes":100,)"
              R"("createdAt":"2026-02-01 09:00:00","completedAt":null},)"
              R"({"id":"b-odd","name":"x","sourceVolume":null,"status":"QUEUED","totalFiles":0,"totalBytes":0,)"
              R"("createdAt":"2026-01-15 00:00:00","completedAt":null},)"
              R"({"id":"b-old","name":"Card \"A\"","sourceVolume":"EOS_DIGITAL","status":"COMPLETED","totalFiles":2,)"
              R"("totalBytes":300,"createdAt":"2026-01-01 10:00:00","completedAt":"2026-01-01 11:00:00"}])");
}

TEST_F(HistoryTest, BatchesStartedInOneSecondComeLastStartedFirst) {
    // The three new rows share one creation time, so that time alone leaves their order open. They
    // go in as s-1, s-2, s-3 and must come back reversed, ahead of the older fixture batches.
    sql_exec(*db, R"sql(
        INSERT INTO transfer_batches VALUES
          ('s-1', 'Ingest', NULL, 'IN_PROGRESS', 1, 1, '2026-03-01 08:00:00', NULL),
          ('s-2', 'Backup', NULL, 'IN_PROGRESS', 1, 1, '2026-03-01 08:00:00', NULL),
          ('s-3', 'Arhivă', NULL, 'IN_PROGRESS', 1, 1, '2026-03-01 08:00:00', NULL);
    )sql");
    auto batches = get_transfer_batches(*db);
    ASSERT_TRUE(batches) << batches.error().display();
    std::vector<std::string> ids;
    for (const auto& b : *batches) ids.push_back(b.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"s-3", "s-2", "s-1", "b-new", "b-odd", "b-old"}));
}

TEST_F(HistoryTest, JobsOfABatchComeInInsertionOrderAndAllJobsByLatestUpdate) {
    auto of_batch = get_transfer_jobs(*db, "b-old");
    ASSERT_TRUE(of_batch);
    EXPECT_EQ(as_json(*of_batch).dump(),
              R"([{"id":"j-a","batchId":"b-old","fileName":"A001.MOV","mediaType":"video",)"
              R"("sourcePath":"/Volumes/A/A001.MOV","destinationType":"local","destinationPath":"/d/A001.MOV",)"
              R"("cloudInstanceId":null,"fileSize":200,"bytesTransferred":200,"status":"COMPLETED",)"
              R"("hashAlgorithm":"SHA256","sourceHash":"ab","destinationHash":"ab","errorMessage":null,)"
              R"("updatedAt":"2026-01-01 10:30:00","cloudFolderId":null},)"
              R"({"id":"j-b","batchId":"b-old","fileName":"B.WAV","mediaType":"audio","sourcePath":"/Volumes/A/B.WAV",)"
              R"("destinationType":"cloud","destinationPath":"/Proiecte/B.WAV","cloudInstanceId":"cloud-1",)"
              R"("fileSize":100,"bytesTransferred":40,"status":"FAILED","hashAlgorithm":"MD5","sourceHash":null,)"
              R"("destinationHash":null,"errorMessage":"runtime error: Transfer anulat",)"
              R"("updatedAt":"2026-01-01 10:10:00","cloudFolderId":"folder-9"}])");

    // std::nullopt asks for the jobs of every batch, and the order changes with it: latest update
    // first, not insertion order.
    auto all = get_transfer_jobs(*db, std::nullopt);
    ASSERT_TRUE(all);
    std::vector<std::string> ids;
    for (const auto& j : *all) ids.push_back(j.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"j-c", "j-a", "j-b"}));
    EXPECT_EQ((*all)[0].status, db::JobStatus::Queued);   // IN_PROGRESS is no job status

    // An empty string is a batch id that matches nothing, unlike std::nullopt. A batch without
    // jobs and a batch that does not exist both give an empty listing, not an error.
    for (const char* none : {"", "b-odd", "missing"}) {
        auto empty = get_transfer_jobs(*db, std::string(none));
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty()) << none;
    }
}

TEST_F(HistoryTest, ListedJobIdsNarrowTheListingAndKeepItsOrder) {
    using Ids = std::vector<std::string>;
    // `batch` and `asked` are passed on as they are; `listed` is the exact sequence of ids
    // expected back.
    struct Case {
        std::optional<std::string> batch;
        Ids asked;
        Ids listed;
    };
    // The order of the asked ids has no effect: asking for j-b before j-a still lists j-a first.
    // An empty list of ids selects nothing, whereas leaving the argument out, as the first call
    // after the loop does, lists the whole batch.
    const Case cases[] = {
        {"b-old", {"j-b", "missing", "j-a"}, {"j-a", "j-b"}},   // insertion order, unknown ids left out
        {"b-old", {"j-c"}, {}},                                  // a job of another batch is not listed
        {"b-old", {}, {}},
        {std::nullopt, {"j-b", "j-c"}, {"j-c", "j-b"}},          // every batch: latest update first
        {"b-old", {"j-a') OR 1=1 --"}, {}},                      // an id is only ever a value
    };
    for (const auto& c : cases) {
        auto jobs = get_transfer_jobs(*db, c.batch, c.asked);
        ASSERT_TRUE(jobs) << jobs.error().display();
        Ids ids;
        for (const auto& j : *jobs) ids.push_back(j.id);
        EXPECT_EQ(ids, c.listed) << ::testing::PrintToString(c.asked);
    }
    // Compares a whole record, not just its id: j-b is second in the full listing and alone in the
    // narrowed one, and both must carry the same fields.
    auto full = get_transfer_jobs(*db, "b-old");
    auto narrowed = get_transfer_jobs(*db, "b-old", Ids{"j-b"});
    ASSERT_TRUE(full && narrowed);
    EXPECT_EQ(as_json(*narrowed)[0], as_json(*full)[1]);
}

TEST_F(HistoryTest, AnUnreadableRowFailsTheWholeListing) {
    // `damage` is the SQL that spoils one row, `jobs` picks which of the two listings has to fail,
    // and `error` is its full message.
    struct Case {
        const char* damage;
        bool jobs;
        const char* error;
    };
    // The index in each message counts the selected columns from zero, so total_files, the fifth,
    // is index 4. Timestamps are selected through a cast, which is why the cast expression stands
    // as their name. A nullable column such as source_hash accepts NULL but still refuses a blob.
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
        // Each case works inside its own savepoint, so a listing fails because of this case's
        // damage and not an earlier one's.
        sql_exec(*db, "SAVEPOINT damage");
        sql_exec(*db, c.damage);
        if (c.jobs) {
            auto jobs = get_transfer_jobs(*db, std::nullopt);
            ASSERT_FALSE(jobs);
            EXPECT_EQ(error_text(jobs.error()), c.error);
        } else {
            auto batches = get_transfer_batches(*db);
            ASSERT_FALSE(batches);
            EXPECT_EQ(error_text(batches.error()), c.error);
        }
        // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE then closes it, so
        // the savepoints do not nest from one case to the next.
        sql_exec(*db, "ROLLBACK TO damage");
        sql_exec(*db, "RELEASE damage");
    }
}

TEST_F(HistoryTest, ClearingDeletesJobsThenBatches) {
    ASSERT_TRUE(clear_all_transfers(*db));
    // Both counts come back as one row of two columns, with the numbers as text.
    EXPECT_EQ(testing::sql_rows(*db, "SELECT (SELECT count(*) FROM transfer_jobs), (SELECT count(*) FROM transfer_batches)"),
              (testing::SqlRows{{"0", "0"}}));
    auto batches = get_transfer_batches(*db);
    ASSERT_TRUE(batches);
    EXPECT_TRUE(batches->empty());
}

TEST_F(HistoryTest, AFailedJobDeleteLeavesTheBatchesAndAFailedBatchDeleteReportsItself) {
    // The trigger runs for each row about to be deleted, so it needs the fixture's jobs to be
    // there. RAISE(ABORT) makes the DELETE fail with the given text, which ends up at the end of
    // the reported error.
    sql_exec(*db, "CREATE TRIGGER keep_jobs BEFORE DELETE ON transfer_jobs BEGIN SELECT RAISE(ABORT, 'oprit'); END");
    auto kept = clear_all_transfers(*db);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().display(), "runtime error: Eroare stergere transfer_jobs: oprit");
    // Jobs are deleted first, and a failure there stops the clearing before it reaches the
    // batches.
    EXPECT_EQ(testing::sql_rows(*db, "SELECT count(*) FROM transfer_batches"), (testing::SqlRows{{"3"}}));

    sql_exec(*db, "DROP TRIGGER keep_jobs");
    sql_exec(*db, "CREATE TRIGGER keep_batches BEFORE DELETE ON transfer_batches BEGIN SELECT RAISE(ABORT, 'oprit'); END");
    auto half = clear_all_transfers(*db);
    ASSERT_FALSE(half);
    EXPECT_EQ(error_text(half.error()), "Eroare stergere transfer_batches: oprit");
    // The two deletes are not undone together: when the second fails, the jobs are already gone
    // while the batches remain.
    EXPECT_EQ(testing::sql_rows(*db, "SELECT count(*) FROM transfer_jobs"), (testing::SqlRows{{"0"}}));
}

TEST_F(HistoryTest, CommandsReadTheirArgumentAndState) {
    testing::TestApp app;
    const std::string window = "transfers";
    // Calls a command body directly with a context built here. The name matters because the bodies
    // put it in their error messages.
    auto call = [&](auto body, std::string_view name, const Json& args) {
        return body(app.app, app::CommandContext{name, args, window});
    };
    // Must run before state.db is set below: with no database in the state, the command has to
    // return an error that names the field and the command.
    auto missing_state = call(cmd_get_transfer_batches, "get_transfer_batches", Json::object());
    ASSERT_FALSE(missing_state);
    EXPECT_EQ(missing_state.error(), "state not managed for field `db` on command `get_transfer_batches`. "
                                     "You must call `.manage()` before using this command");

    app.app.state.db = db;
    auto batches = call(cmd_get_transfer_batches, "get_transfer_batches", Json::object());
    ASSERT_TRUE(batches);
    EXPECT_EQ(batches->size(), 3u);

    auto all = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", nullptr}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
    // Leaving batchId out means the same as passing null: the jobs of every batch.
    auto absent = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json::object());
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, *all);
    auto one = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", "b-new"}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->dump().find("\"id\":\"j-c\"") != std::string::npos, true);
    auto some = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", "b-old"}, {"jobIds", Json::array({"j-b"})}});
    ASSERT_TRUE(some);
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ((*some)[0]["id"], "j-b");
    // A null jobIds counts as not given, so both jobs of b-old are listed.
    auto unnarrowed = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", "b-old"}, {"jobIds", nullptr}});
    ASSERT_TRUE(unnarrowed);
    EXPECT_EQ(unnarrowed->size(), 2u);
    // A lone string is not taken as a list of one, and a single element of the wrong type refuses
    // the whole array instead of being skipped.
    for (const auto& [ids, reason] : {std::pair{Json("j-b"), "invalid type: string \"j-b\", expected a sequence"},
                                      std::pair{Json::array({"j-b", 7}), "invalid type: integer `7`, expected a string"}}) {
        auto refused = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", "b-old"}, {"jobIds", ids}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string("invalid args `jobIds` for command `get_transfer_jobs`: ") + reason);
    }
    // A number is not converted to an id. Only the start of the message is compared, so the
    // wording of the reason is left open.
    auto wrong = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", 5}});
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().get<std::string>(), ::testing::StartsWith("invalid args `batchId` for command `get_transfer_jobs`"));

    // Success carries a JSON null, while listing the batches afterwards gives an empty array.
    auto cleared = call(cmd_clear_all_transfers, "clear_all_transfers", Json::object());
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->is_null());
    EXPECT_EQ(*call(cmd_get_transfer_batches, "get_transfer_batches", Json::object()), Json::array());
}

}  // namespace
}  // namespace tarnel::transfer
