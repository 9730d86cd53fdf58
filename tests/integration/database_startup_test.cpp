// The database step of the start-up, seen from outside: the real binary, headless, in its own HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/temp_home.hpp"

namespace tarnel {
namespace {

using ::testing::HasSubstr;

TEST(DatabaseStartup, AnUnopenableDatabaseEndsTheStartWithTheOpenError) {
    testing::TempHome home;
    // A folder where the database file belongs: the data folder itself is fine, the file is not.
    const auto path = home.data_folder() / "app_data.db";
    std::filesystem::create_directories(path);

    testing::QuorvelProcess app(home.path(), {.wait_for_ui = false});
    const auto status = app.wait_exit();
    ASSERT_TRUE(status) << "quorvel did not end; stdout:\n" << app.output();
    EXPECT_NE(*status, 0);
    EXPECT_THAT(app.errors(), HasSubstr("Failed to setup app: error encountered during setup hook: runtime error: "
                                     "Eroare deschidere DB: unable to open database file: " + path.string() + "\n"));
    EXPECT_THAT(app.output(), ::testing::Not(HasSubstr("Quorvel started")));
}

TEST(DatabaseStartup, AStartCreatesTheDatabaseAndTidiesWhatTheLastRunLeftRunning) {
    testing::TempHome home;
    {
        auto db = db::Database::open(db::database_path());
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->migrate());
        ASSERT_TRUE((*db)->insert_batch({.id = "b", .name = "Card", .status = db::BatchStatus::InProgress,
                                         .total_files = 2, .total_bytes = 20, .created_at = "2026-01-01 10:00:00"}));
        for (auto [id, status] : {std::pair{"copying", db::JobStatus::Copying}, {"done", db::JobStatus::Completed}})
            ASSERT_TRUE((*db)->insert_job({.id = id, .batch_id = "b", .file_name = "a.mov", .media_type = "video",
                                           .source_path = "/s/a.mov", .destination_type = "local",
                                           .destination_path = "/d/a.mov", .file_size = 10, .status = status,
                                           .hash_algorithm = "XXH64", .updated_at = "2026-01-01 10:00:00"}));
    }

    testing::QuorvelProcess app(home.path());
    ASSERT_TRUE(app.started()) << app.errors();
    // Commands are served only after the setup hook, so an answer means the clean-up has run.
    ASSERT_EQ(app.invoke("get_window_states").status, 200) << app.errors();

    auto db = db::Database::open(db::database_path());
    ASSERT_TRUE(db);
    EXPECT_EQ(testing::sql_rows(**db, "SELECT status, completed_at FROM transfer_batches"),
              (testing::SqlRows{{"FAILED", "NULL"}}));
    EXPECT_EQ(testing::sql_rows(**db, "SELECT id, status FROM transfer_jobs ORDER BY id"),
              (testing::SqlRows{{"copying", "CANCELLED"}, {"done", "COMPLETED"}}));
    EXPECT_EQ(testing::sql_rows(**db, "PRAGMA journal_mode"), (testing::SqlRows{{"wal"}}));
}

}  // namespace
}  // namespace tarnel
