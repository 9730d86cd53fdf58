/*
 * Checks the commands that read and clear transfer history by running their bodies directly
 * against a real database in a temporary home. The fixture migrates the database, fills it with
 * fixed rows and places it in the test app's state, where the command bodies find it. Each test
 * then passes JSON arguments through the shared helper and compares the answer, or the error, with
 * exact JSON or text. The expected values depend on the inserted rows, so changing those rows
 * means changing the literals here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/history.hpp"
#include "db/database.hpp"
#include "fakes/history_rows.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/test_app.hpp"

namespace tarnel::commands {
namespace {

class HistoryCommands : public ::testing::Test {
protected:
    void SetUp() override {
        db = *db::Database::open(db::database_path());
        ASSERT_TRUE(db->migrate());
        testing::insert_history_rows(*db);
        // The commands look for the database in the app state. Without this assignment they would
        // answer with the "state not managed" error that a bare app gives.
        app.app.state.db = db;
    }

    app::CommandOutcome call(app::CommandBody body, std::string_view name, const Json& args) {
        // Static storage keeps the string alive between calls, so a context that merely refers to
        // it stays valid.
        static const std::string window = "transfers";
        return body(app.app, app::CommandContext{name, args, window});
    }

    // Declared first so that it is built before the other members and destroyed after them, while
    // SetUp opens the database once it exists.
    testing::TempHome home;
    std::shared_ptr<db::Database> db;
    testing::TestApp app;
};

TEST_F(HistoryCommands, BatchesAnswerNewestFirstInTheirJsonForm) {
    auto batches = call(cmd_get_transfer_batches, "get_transfer_batches", Json::object());
    ASSERT_TRUE(batches) << batches.error().dump();
    // Comparing the dumped text also pins key order and explicit nulls. The order follows
    // createdAt downwards: 1 February, 15 January, 1 January.
    EXPECT_EQ(batches->dump(),
              R"([{"id":"b-new","name":"Nuntă","sourceVolume":null,"status":"PARTIAL","totalFiles":1,"totalBytes":100,)"
              R"("createdAt":"2026-02-01 09:00:00","completedAt":null},)"
              R"({"id":"b-odd","name":"x","sourceVolume":null,"status":"QUEUED","totalFiles":0,"totalBytes":0,)"
              R"("createdAt":"2026-01-15 00:00:00","completedAt":null},)"
              R"({"id":"b-old","name":"Card \"A\"","sourceVolume":"EOS_DIGITAL","status":"COMPLETED","totalFiles":2,)"
              R"("totalBytes":300,"createdAt":"2026-01-01 10:00:00","completedAt":"2026-01-01 11:00:00"}])");
}

TEST_F(HistoryCommands, JobsAnswerInTheirJsonFormAndListedIdsNarrowThem) {
    auto of_batch = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", "b-old"}});
    ASSERT_TRUE(of_batch) << of_batch.error().dump();
    // The two sizes, 200 and 100, add up to the batch's totalBytes of 300. The failed job keeps
    // its partial count of 40 beside its error message.
    EXPECT_EQ(of_batch->dump(),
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

    auto some =
        call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", "b-old"}, {"jobIds", Json::array({"j-b"})}});
    ASSERT_TRUE(some);
    // Index 1 is j-b, so narrowing must return the same full object, still wrapped in an array.
    EXPECT_EQ(*some, Json::array({(*of_batch)[1]}));
    // A null jobIds means no narrowing, so both jobs come back.
    auto unnarrowed = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", "b-old"}, {"jobIds", nullptr}});
    ASSERT_TRUE(unnarrowed);
    EXPECT_EQ(*unnarrowed, *of_batch);
}

TEST_F(HistoryCommands, ReadTheirArgumentsAndState) {
    testing::TestApp bare;
    const std::string window = "transfers";
    // Calls the body directly because the helper would use the fixture's app, which has a
    // database.
    auto missing_state =
        cmd_get_transfer_batches(bare.app, app::CommandContext{"get_transfer_batches", Json::object(), window});
    ASSERT_FALSE(missing_state);
    EXPECT_EQ(missing_state.error(), "state not managed for field `db` on command `get_transfer_batches`. "
                                     "You must call `.manage()` before using this command");

    // A null batchId spans all batches: two jobs from b-old and one from b-new make 3.
    auto all = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", nullptr}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 3u);
    auto absent = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json::object());
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, *all);
    auto one = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", "b-new"}});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0]["id"], "j-c");
    // The first case is no array at all; in the second, the single 7 refuses the whole call
    // although "j-b" is valid.
    for (const auto& [ids, reason] : {std::pair{Json("j-b"), "invalid type: string \"j-b\", expected a sequence"},
                                      std::pair{Json::array({"j-b", 7}), "invalid type: integer `7`, expected a string"}}) {
        auto refused = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", "b-old"}, {"jobIds", ids}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string("invalid args `jobIds` for command `get_transfer_jobs`: ") + reason);
    }
    auto wrong = call(cmd_get_transfer_jobs, "get_transfer_jobs", Json{{"batchId", 5}});
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().get<std::string>(), ::testing::StartsWith("invalid args `batchId` for command `get_transfer_jobs`"));

    // Clearing comes last because the checks above need the rows. Afterwards both reads succeed
    // with empty arrays.
    auto cleared = call(cmd_clear_all_transfers, "clear_all_transfers", Json::object());
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->is_null());
    EXPECT_EQ(*call(cmd_get_transfer_batches, "get_transfer_batches", Json::object()), Json::array());
    EXPECT_EQ(*call(cmd_get_transfer_jobs, "get_transfer_jobs", Json::object()), Json::array());
}

}  // namespace
}  // namespace tarnel::commands
