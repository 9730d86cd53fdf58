// The history commands through the real binary's page bridge, against the database it opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "db/database.hpp"
#include "fakes/app_process.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/temp_home.hpp"
#include "util/json.hpp"

namespace tarnel {
namespace {

struct Bridge {
    explicit Bridge(const std::string& url) {
        // http://127.0.0.1:PORT/main.html#token=TOKEN
        const auto port_at = url.find(':', 7) + 1;
        port = std::stoi(url.substr(port_at, url.find('/', port_at) - port_at));
        token = url.substr(url.find("#token=") + 7);
    }
    std::pair<int, Json> call(const std::string& command, const Json& args) {
        httplib::Client client("127.0.0.1", port);
        auto response = client.Post("/ipc/" + command,
                                    {{"Authorization", "Bearer " + token}, {"X-Tarnel-Window", "transfers"}},
                                    args.dump(), "application/json");
        if (!response) return {0, nullptr};
        return {response->status, Json::parse(response->body)};
    }
    int port = 0;
    std::string token;
};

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
    testing::AppProcess app(QUORVEL_BINARY, home.path());
    const auto url = app.wait_for_ui_url();
    ASSERT_TRUE(url) << app.err();
    Bridge bridge(*url);

    auto [status, batches] = bridge.call("get_transfer_batches", Json::object());
    ASSERT_EQ(status, 200) << batches.dump() << app.err();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]["id"], "b1");
    EXPECT_EQ(batches[0]["completedAt"], "2026-01-01 10:05:00");

    auto [jobs_status, jobs] = bridge.call("get_transfer_jobs", Json{{"batchId", "b1"}});
    ASSERT_EQ(jobs_status, 200);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["fileName"], "a.mov");
    EXPECT_TRUE(jobs[0]["cloudFolderId"].is_null());

    auto [clear_status, cleared] = bridge.call("clear_all_transfers", Json::object());
    EXPECT_EQ(clear_status, 200);
    EXPECT_TRUE(cleared.is_null());
    EXPECT_EQ(bridge.call("get_transfer_batches", Json::object()).second, Json::array());
    EXPECT_EQ(bridge.call("get_transfer_jobs", Json::object()).second, Json::array());
}

}  // namespace
}  // namespace tarnel
