/*
 * Runs the real app twice on one home folder to check that a copy cut off by a hard kill is picked
 * up again. The first run is paused once bytes have reached the temporary file, then killed; the
 * second must tidy the database, accept the same request and report the old size as its starting
 * point. Progress comes from the app's event stream, while final states are read straight from its
 * database file. Both runs have to share the home and the destination folder, or there is nothing
 * to resume.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "db/database.hpp"
#include "fakes/mounts.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/sql_rows.hpp"

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

fs::path database_file(const fs::path& home) {
    return home / "Library" / "Application Support" / "com.quorvel.tarnel" / "app_data.db";
}

// Opens the database anew for each query, also while the app is running. If it cannot be opened
// the result is empty, so a comparison with expected rows fails instead of crashing.
tarnel::testing::SqlRows rows(const fs::path& home, const std::string& sql) {
    auto database = db::Database::open(database_file(home));
    if (!database) return {};
    return tarnel::testing::sql_rows(**database, sql);
}

Json start_request(const fs::path& source, const fs::path& folder) {
    return Json{{"request", {{"sourcePaths", Json::array({source.string()})},
                             {"destinationDirectories", Json::array({folder.string()})}}}};
}

}  // namespace

// A copy killed mid-way leaves its temporary file behind; the next start marks the batch, and a
// new batch to the same destination resumes from it and ends with identical bytes.
TEST(CopyResume, APartLeftByAKilledProcessIsResumedByTheNextBatch) {
    TempDir home, work;
    const fs::path source = work.path() / "card" / "A001.MOV";
    const fs::path folder = work.path() / "backup";
    const fs::path destination = folder / "A001.MOV";
    // Has to match the name the app gives its temporary file: a dot, the file name, then the
    // suffix. Otherwise the wait below runs to its deadline without seeing any bytes.
    const fs::path part = folder / ".A001.MOV.quorvel-part";
    fs::create_directories(source.parent_path());
    // 384 MiB, or 402653184 bytes, so that the copy is still under way when the pause arrives. On
    // a disk fast enough to finish first, the check on the destination below stops the test.
    const auto content = tarnel::testing::random_bytes(384u * 1024 * 1024, 42);
    tarnel::testing::write_file(source, content);

    std::uint64_t part_size = 0;
    {
        QuorvelProcess app(home.path());
        ASSERT_TRUE(app.started()) << app.errors();
        // Subscribed and connected before the transfer starts, so that none of its reports is
        // missed.
        auto events = app.events("transfers");
        ASSERT_TRUE(events->wait_connected());
        const auto started = app.invoke("start_transfer", start_request(source, folder));
        ASSERT_EQ(started.status, 200) << started.body;
        const std::string batch_id = started.json().get<std::string>();

        // Pause as soon as bytes land, so the kill finds a temporary file neither empty nor done.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::error_code ec;
        while (std::chrono::steady_clock::now() < deadline && !(fs::exists(part) && fs::file_size(part, ec) > 0))
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(app.invoke("pause_transfer", {{"id", batch_id}}).body, "true");
        // Reads past the reports of the running copy until one says it is paused. It also ends
        // when no report comes for five seconds.
        while (auto progress = events->next("transfer-progress", 5s))
            if (progress->data.value("stage", "") == "În pauză") break;
        app.kill_hard();
        ASSERT_TRUE(fs::exists(part));
        // Measured after the kill, when the process can no longer add to the file; the second run
        // is held to this exact number.
        part_size = fs::file_size(part);
        ASSERT_GT(part_size, 0u);
        ASSERT_FALSE(fs::exists(destination)) << "the copy finished before it could be killed";
    }

    QuorvelProcess app(home.path());
    ASSERT_TRUE(app.started()) << app.errors();
    // Commands are served once the setup hook (and its clean-up) has run.
    ASSERT_EQ(app.invoke("get_transfer_batches").status, 200);
    // One batch and one job exist so far, both left unfinished by the kill. The batch becomes
    // FAILED and its job CANCELLED, which shows the clean-up ran before the new request.
    EXPECT_EQ(rows(home.path(), "SELECT status FROM transfer_batches"), (tarnel::testing::SqlRows{{"FAILED"}}));
    EXPECT_EQ(rows(home.path(), "SELECT status FROM transfer_jobs"), (tarnel::testing::SqlRows{{"CANCELLED"}}));

    auto events = app.events("transfers");
    ASSERT_TRUE(events->wait_connected());
    const auto started = app.invoke("start_transfer", start_request(source, folder));
    ASSERT_EQ(started.status, 200) << started.body;
    const std::string batch_id = started.json().get<std::string>();

    // The first report of the new job is the resume point it took over.
    const auto first = events->next("transfer-progress", 30s);
    ASSERT_TRUE(first);
    // A copy started afresh would report fewer bytes here, so equality shows that the part was
    // taken over whole.
    EXPECT_EQ(first->data["bytesTransferredInBatch"].get<std::uint64_t>(), part_size);

    bool finished = false;
    // The event only says that something changed, so the state is looked up in the database each
    // time. The first change may come before the end, hence a second try.
    for (int i = 0; i < 2 && !finished; ++i) {
        const auto changed = events->next("transfer-batch-changed", 120s);
        ASSERT_TRUE(changed);
        const auto status = rows(home.path(), "SELECT status FROM transfer_batches WHERE id = '" + batch_id + "'");
        finished = !status.empty() && status[0][0] == "COMPLETED";
    }
    ASSERT_TRUE(finished);
    // SQL yields 1 for the comparison when both hashes are present and equal; a missing hash would
    // give NULL and fail. The byte count is the full size, including what the killed run had
    // written.
    EXPECT_EQ(rows(home.path(), "SELECT status, bytes_transferred, source_hash = destination_hash FROM transfer_jobs "
                                "WHERE batch_id = '" + batch_id + "'"),
              (tarnel::testing::SqlRows{{"COMPLETED", std::to_string(content.size()), "1"}}));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(tarnel::testing::read_file(destination) == content);
}
