// The history commands through the real binary's page bridge, against the database it opened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "db/database.hpp"
#include "fakes/mounts.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/temp_home.hpp"
#include "util/json.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A card of `count` small files of 20,000 bytes each, and the folder a batch copies them to.
struct SmallFiles {
    explicit SmallFiles(std::size_t count) {
        fs::create_directories(card);
        for (std::size_t i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "C%04zu.JPG", i);
            sources.push_back(card / name);
            testing::write_file(sources.back(), testing::random_bytes(20'000, static_cast<std::uint32_t>(i + 1)));
        }
    }
    [[nodiscard]] Json request() const {
        Json paths = Json::array();
        for (const auto& source : sources) paths.push_back(source.string());
        return Json{{"request", {{"sourcePaths", paths}, {"destinationDirectories", Json::array({backup.string()})}}}};
    }
    // Starts the batch and returns its id once `in_place` copies are, or empty if it did not start.
    std::string start(testing::QuorvelProcess& app, std::size_t in_place_at_least) const {
        const auto started = app.invoke("start_transfer", request());
        if (started.status != 200) return {};
        const auto deadline = std::chrono::steady_clock::now() + 2min;
        while (in_place() < in_place_at_least && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return started.json().get<std::string>();
    }
    // The copies in place under their final names.
    [[nodiscard]] std::size_t in_place() const {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(backup, ec))
            if (!entry.path().filename().string().starts_with(".")) ++n;
        return n;
    }
    [[nodiscard]] bool whole(const fs::path& source) const {
        std::error_code ec;
        const fs::path copy = backup / source.filename();
        return fs::exists(copy, ec) && testing::read_file(copy) == testing::read_file(source);
    }

    testing::TempDir work;
    fs::path card = work.path() / "card";
    fs::path backup = work.path() / "backup";
    std::vector<fs::path> sources;
};

// The batch's jobs as the running program answers them: source path to status.
std::map<std::string, std::string> job_statuses(testing::QuorvelProcess& app, const std::string& batch) {
    std::map<std::string, std::string> out;
    const auto jobs = app.invoke("get_transfer_jobs", {{"batchId", batch}}, "transfers").json();
    for (const auto& job : jobs) out[job["sourcePath"].get<std::string>()] = job["status"].get<std::string>();
    return out;
}

std::string batch_status(testing::QuorvelProcess& app, const std::string& batch) {
    for (const auto& b : app.invoke("get_transfer_batches", Json::object(), "transfers").json())
        if (b["id"] == batch) return b["status"].get<std::string>();
    return {};
}

// A kill -9 at any point of a batch of many small files loses the row of the file in flight at
// most: after the next start every whole copy reads COMPLETED but that one, and no row reads
// COMPLETED over a copy that is not whole.
TEST(TransferHistoryBridge, AKillLosesTheEndRowOfTheFileInFlightAtMost) {
    for (const std::size_t kill_at : {1u, 100u, 250u}) {
        SCOPED_TRACE(kill_at);
        testing::TempHome home;
        SmallFiles files(300);
        std::string batch;
        {
            testing::QuorvelProcess app(home.path());
            ASSERT_TRUE(app.started()) << app.errors();
            batch = files.start(app, kill_at);
            ASSERT_FALSE(batch.empty());
            app.kill_hard();
        }
        testing::QuorvelProcess app(home.path());
        ASSERT_TRUE(app.started()) << app.errors();
        const auto statuses = job_statuses(app, batch);
        ASSERT_EQ(statuses.size(), files.sources.size());
        std::size_t whole = 0, lost = 0;
        for (const auto& source : files.sources) {
            const std::string& status = statuses.at(source.string());
            if (files.whole(source)) {
                ++whole;
                if (status != "COMPLETED") ++lost;
            } else {
                EXPECT_NE(status, "COMPLETED") << source;
            }
        }
        EXPECT_GE(whole, kill_at);
        EXPECT_LE(lost, 1u) << whole << " whole copies";
    }
}

// The disk under the data folder fills up while a batch copies. Meanwhile the batch and every job
// read as they are (all copied and verified, the batch ended) and the notice is there for a window
// opened later; at the quit, the room the program kept in the data folder takes the rows owed, so
// the next start shows what happened. Where there was no room to keep, the quit says how many
// files' history will read wrong, and the next start shows exactly those as cancelled.
TEST(TransferHistoryBridge, AFullDataDiskShowsTheBatchAsItIsAndAQuitKeepsOrCountsWhatIsOwed) {
    struct Case {
        const char* name;
        std::uint64_t library_bytes;
        bool reserve;
    };
    for (const Case c : {Case{"room kept for the history", 32u << 20, true}, Case{"no room kept", 8u << 20, false}}) {
        SCOPED_TRACE(c.name);
        testing::TempHome home;
        testing::TmpfsMount library(c.library_bytes, home.path() / "Library");
        ASSERT_TRUE(library.mounted());
        SmallFiles files(300);
        const fs::path filler = library.path() / "filler";
        std::string batch;
        std::string quit_output;
        {
            testing::QuorvelProcess app(home.path());
            ASSERT_TRUE(app.started()) << app.errors();
            batch = files.start(app, 20);
            ASSERT_FALSE(batch.empty());
            ASSERT_TRUE(testing::fill_up(filler));
            const auto deadline = std::chrono::steady_clock::now() + 3min;
            // Waits for the batch's end as the windows read it: a full disk must not hide it.
            while (batch_status(app, batch) != "COMPLETED" && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            ASSERT_EQ(batch_status(app, batch), "COMPLETED");
            const auto statuses = job_statuses(app, batch);
            ASSERT_EQ(statuses.size(), files.sources.size());
            for (const auto& source : files.sources) {
                EXPECT_EQ(statuses.at(source.string()), "COMPLETED") << source;
                EXPECT_TRUE(files.whole(source)) << source;
            }
            EXPECT_EQ(app.invoke("pause_transfer", {{"id", batch}}, "transfers").body, "false");
            const auto notice = app.invoke("get_transfer_history_state", Json::object(), "transfers");
            ASSERT_EQ(notice.status, 200) << notice.body;
            EXPECT_THAT(notice.json().get<std::string>(), ::testing::HasSubstr("este plin"));

            ASSERT_EQ(app.post("/shell/tray/quit").status, 200);
            ASSERT_EQ(app.wait_exit(60s), 0) << app.errors();
            quit_output = app.output();
        }
        fs::remove(filler);
        testing::QuorvelProcess app(home.path());
        ASSERT_TRUE(app.started()) << app.errors();
        const auto statuses = job_statuses(app, batch);
        std::size_t cancelled = 0;
        for (const auto& source : files.sources) {
            const std::string& status = statuses.at(source.string());
            if (c.reserve) {
                EXPECT_EQ(status, "COMPLETED") << source;
            } else {
                EXPECT_TRUE(status == "COMPLETED" || status == "CANCELLED") << source << ": " << status;
                cancelled += status == "CANCELLED" ? 1 : 0;
            }
        }
        const std::regex told("istoricul a ([0-9]+) fișiere nu a putut fi scris");
        std::smatch count;
        if (c.reserve) {
            EXPECT_EQ(batch_status(app, batch), "COMPLETED");
            EXPECT_FALSE(std::regex_search(quit_output, count, told)) << quit_output;
        } else {
            EXPECT_GT(cancelled, 0u);
            ASSERT_TRUE(std::regex_search(quit_output, count, told)) << quit_output;
            EXPECT_EQ(count[1].str(), std::to_string(cancelled));
        }
    }
}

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
