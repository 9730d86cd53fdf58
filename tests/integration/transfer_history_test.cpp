// The history commands through the real binary's page bridge, against the database it opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/temp_home.hpp"
#include "util/json.hpp"

namespace tarnel {
namespace {

TEST(TransferHistoryBridge, ListsAndClearsTheHistoryOfTheRunningApp) {
    testing::TempHome home;
    {
        auto db = *db::Database::open(db::database_path());
        ASSERT_TRUE(db->migrate());
        testing::sql_exec(*db, R"sql(
            INSERT INTO transfer_batches VALUES ('b1', 'Card', NULL, 'COMPLETED', 1, 5, '2026-01-01 10:00:00',
                                                 '2026-01-01 10:05:00');
            INSERT INTO transfer_jobs VALUES ('j1', 'b1', 'a.mov', 'video', '/s/a.mov', 'local', '/d/a.mov', NULL,
                                              5, 5, 'COMPLETED', 'XXH64', 'aa', 'aa', NULL, '2026-01-01 10:05:00', NULL);
        )sql");
    }
    testing::QuorvelProcess app(home.path());
    ASSERT_TRUE(app.started()) << app.errors();
    auto call = [&](const std::string& command, const Json& args) {
        const auto answer = app.invoke(command, args, "transfers");
        return std::pair{answer.status, answer.json()};
    };

    auto [status, batches] = call("get_transfer_batches", Json::object());
    ASSERT_EQ(status, 200) << batches.dump() << app.errors();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["id"], "b1");
    EXPECT_EQ(batches[0]["completedAt"], "2026-01-01 10:05:00");

    auto [jobs_status, jobs] = call("get_transfer_jobs", Json{{"batchId", "b1"}});
    ASSERT_EQ(jobs_status, 200);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["fileName"], "a.mov");
    EXPECT_TRUE(jobs[0]["cloudFolderId"].is_null());
    // Asked for by id, the page gets only the jobs it named.
    EXPECT_EQ(call("get_transfer_jobs", Json{{"batchId", "b1"}, {"jobIds", Json::array({"j1"})}}).second, jobs);
    EXPECT_EQ(call("get_transfer_jobs", Json{{"batchId", "b1"}, {"jobIds", Json::array({"j9"})}}).second, Json::array());

    auto [clear_status, cleared] = call("clear_all_transfers", Json::object());
    EXPECT_EQ(clear_status, 200);
    EXPECT_TRUE(cleared.is_null());
    EXPECT_EQ(call("get_transfer_batches", Json::object()).second, Json::array());
    EXPECT_EQ(call("get_transfer_jobs", Json::object()).second, Json::array());
}

}  // namespace
}  // namespace tarnel
