// The database step of the start-up, seen from outside: the real binary, headless, in its own HOME.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fakes/app_process.hpp"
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

    testing::AppProcess app(QUORVEL_BINARY, home.path());
    const auto status = app.wait_for_exit();
    ASSERT_TRUE(status) << "quorvel did not end; stdout:\n" << app.out();
    EXPECT_NE(*status, 0);
    EXPECT_THAT(app.err(), HasSubstr("Failed to setup app: error encountered during setup hook: runtime error: "
                                     "Eroare deschidere DB: unable to open database file: " + path.string() + "\n"));
    EXPECT_THAT(app.out(), ::testing::Not(HasSubstr("Quorvel started")));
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

    testing::AppProcess app(QUORVEL_BINARY, home.path());
    ASSERT_TRUE(app.wait_for_ui_url()) << app.err();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (app.out().find("Quorvel started") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        if (app.wait_for_exit(std::chrono::milliseconds(100))) break;
    ASSERT_THAT(app.out(), HasSubstr("Quorvel started")) << app.err();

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
