// The database step of the start-up, seen from outside: the real binary, headless, in its own HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "db/database.hpp"
#include "fakes/mounts.hpp"
#include "fakes/other_user.hpp"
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

// While the data folder was open to others (an earlier release left it so, or a restore),
// another user could plant the database or a file SQLite keeps beside it, and keep a name of it
// in his own folder. The start stops and names the file and what to do; nothing is written to or
// through it, and once the user has done what it says the next start goes on.
TEST(DatabaseStartup, AFileOfTheDatabaseThatIsNotTheUsersOwnStopsTheStartAndIsNamed) {
    namespace fs = std::filesystem;
    const std::string move_it = " și pornește din nou Quorvel.";
    const std::string remove_link = ". Șterge legătura (fișierul la care duce rămâne) și pornește din nou Quorvel.";
    struct Case {
        std::string name;
        std::string suffix;
        std::function<bool(const fs::path& file, const fs::path& his)> plant;
        std::string why;
    };
    auto his_file = [](const fs::path& file, const fs::path& his) {
        return testing::plant_file(file, 0666, "") &&
               testing::as_other_user([&] { return ::link(file.c_str(), (his / "copy").c_str()) == 0; });
    };
    auto his_link = [](const fs::path& file, const fs::path& his) { return testing::plant_link(file, his / "copy"); };
    auto users_file = [](mode_t mode, bool second_name) {
        return [mode, second_name](const fs::path& file, const fs::path& his) {
            std::ofstream(file).close();
            return ::chmod(file.c_str(), mode) == 0 && (!second_name || ::link(file.c_str(), (his / "copy").c_str()) == 0);
        };
    };
    const Case cases[] = {
        {"his database", "", his_file, " aparține altui utilizator; refuzat"},
        {"his write-ahead log", "-wal", his_file, " aparține altui utilizator; refuzat"},
        {"his shared-memory file", "-shm", his_file, " aparține altui utilizator; refuzat"},
        {"a link as the log", "-wal", his_link, " este o legătură simbolică; refuzat"},
        {"a link as the shared-memory file", "-shm", his_link, " este o legătură simbolică; refuzat"},
        {"a link as the journal", "-journal", his_link, " este o legătură simbolică; refuzat"},
        {"the user's database that anyone may write", "", users_file(0666, false),
         " poate fi scris de alți utilizatori; refuzat"},
        {"the user's database with another name", "", users_file(0644, true),
         " are și alte nume (legături fixe); refuzat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        testing::TempDir his;
        ASSERT_EQ(::chown(his.path().c_str(), testing::kOtherUid, testing::kOtherGid), 0);
        const fs::path data = home.data_folder();
        testing::make_shared_folder(data, home.path());
        const fs::path file = data / ("app_data.db" + c.suffix);
        ASSERT_TRUE(c.plant(file, his.path()));

        testing::QuorvelProcess refused(home.path(), {.wait_for_ui = false});
        const auto status = refused.wait_exit();
        ASSERT_TRUE(status) << refused.output();
        EXPECT_NE(*status, 0);
        const bool is_link = c.why.find("legătură simbolică") != std::string::npos;
        EXPECT_THAT(refused.errors(),
                    HasSubstr("Failed to setup app: error encountered during setup hook: runtime error: "
                              "Eroare deschidere DB: " + file.string() + c.why +
                              (is_link ? remove_link : ". Mută-l din " + data.string() + move_it)));
        // Nothing was opened: SQLite made no file of its own, and nothing reached his name.
        for (const char* beside : {"", "-wal", "-shm"})
            if (c.suffix != beside) {
                EXPECT_FALSE(fs::exists(data / (std::string("app_data.db") + beside))) << beside;
            }
        struct stat st {};
        if (::lstat((his.path() / "copy").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_size, 0);
        }
        EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);

        fs::remove(file);
        testing::QuorvelProcess again(home.path());
        ASSERT_TRUE(again.started()) << again.errors();
        EXPECT_EQ(again.invoke("get_transfer_batches").status, 200);
    }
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

// exFAT through FUSE keeps no owners or modes: every file reads 0777 as the mount's. While no other
// user can walk to the mount the history there is the user's own, at the first start as at every
// later one; once others can, every start refuses it alike, without telling him to move it.
TEST(DatabaseStartup, AHomeOnExfatThroughFuseStartsTheSameWayEveryTime) {
    testing::LoopExfat drive(64u << 20);
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    const auto home = drive.path() / "ana";
    const auto database = home / "Library/Application Support/com.quorvel.tarnel/app_data.db";
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        {
            testing::QuorvelProcess app(home);
            ASSERT_TRUE(app.started()) << app.errors();
            const auto batches = app.invoke("get_transfer_batches");
            ASSERT_EQ(batches.status, 200) << batches.body;
            EXPECT_EQ(batches.json().size(), start == 0 ? 0u : 1u) << batches.body;
        }
        if (start == 0) {
            // A batch of the first run's, which the later ones must still list.
            auto db = db::Database::open(database);
            ASSERT_TRUE(db) << db.error().display();
            ASSERT_TRUE((*db)->insert_batch({.id = "b", .name = "Card", .status = db::BatchStatus::Completed,
                                             .total_files = 1, .total_bytes = 1, .created_at = "2026-01-01 10:00:00"}));
        }
    }

    const auto above = drive.path().parent_path();
    ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
    std::vector<std::string> refusals;
    for (int start = 0; start < 2; ++start) {
        testing::QuorvelProcess app(home, {.wait_for_ui = false});
        const auto status = app.wait_exit();
        ASSERT_TRUE(status) << app.output();
        EXPECT_NE(*status, 0);
        refusals.push_back(app.errors());
    }
    EXPECT_EQ(refusals[0], refusals[1]);
    EXPECT_THAT(refusals[0], HasSubstr("Eroare deschidere DB: " + database.parent_path().string() +
                                       " poate fi scris de alți utilizatori: " + drive.path().string() +
                                       " (fuseblk) nu ține proprietari de fișiere"));
    EXPECT_THAT(refusals[0], ::testing::Not(HasSubstr("Mută")));
    ASSERT_EQ(::chmod(above.c_str(), 0700), 0);
    testing::QuorvelProcess again(home);
    ASSERT_TRUE(again.started()) << again.errors();
    EXPECT_EQ(again.invoke("get_transfer_batches").json().size(), 1u);
}

// SQLite answers a full disk and a file system that cannot hold its log alike, with "disk I/O
// error"; the start says which of the two it met.
TEST(DatabaseStartup, AStartThatCannotWriteTheHistorySaysWhetherTheDiskIsFullOrCannotHoldIt) {
    {
        SCOPED_TRACE("a full data disk");
        testing::TempHome home;
        testing::TmpfsMount library(2u << 20, home.path() / "Library");
        ASSERT_TRUE(library.mounted());
        std::filesystem::create_directories(home.data_folder());
        std::filesystem::create_directories(home.path() / "Library/Logs");
        ASSERT_TRUE(testing::fill_up(library.path() / "filler"));
        testing::QuorvelProcess app(home.path(), {.wait_for_ui = false});
        const auto status = app.wait_exit();
        ASSERT_TRUE(status) << app.output();
        EXPECT_NE(*status, 0);
        EXPECT_THAT(app.errors(), HasSubstr("Eroare rulare migrare SQLite: discul folderului de date " +
                                            home.data_folder().string() + " este plin (")) << app.errors();
        EXPECT_THAT(app.errors(), HasSubstr("Fă loc pe el și pornește din nou Quorvel.")) << app.errors();
    }
    {
        SCOPED_TRACE("FAT through fusefat");
        testing::FuseImage drive(testing::FuseImage::Driver::Fat32, 64u << 20);
        if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
        const auto home = drive.path() / "ana";
        testing::QuorvelProcess app(home, {.wait_for_ui = false});
        const auto status = app.wait_exit();
        ASSERT_TRUE(status) << app.output();
        EXPECT_NE(*status, 0);
        EXPECT_THAT(app.errors(), HasSubstr("Eroare rulare migrare SQLite: sistemul de fișiere al folderului de date " +
                                            (home / "Library/Application Support/com.quorvel.tarnel").string() +
                                            " (fuse.fusefat) nu poate ține istoricul")) << app.errors();
    }
}

}  // namespace
}  // namespace tarnel
