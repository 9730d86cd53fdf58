/*
 * Runs the real program as a child process while processes of another user try to lock its
 * temporary files, then checks the delivered copies. The order matters: the leftover file is made
 * first, then each helper reports that it is ready, and only then does the program start. Results
 * are read from the program's own database under the temporary HOME, not from its replies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/database.hpp"
#include "fakes/mounts.hpp"
#include "fakes/other_user.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/sql_rows.hpp"
#include "fileio/attempt_files.hpp"

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::testing::OtherUserProcess;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Opens the database anew on each call. A failed open gives no rows rather than a test failure, so
// the polling loop simply tries again.
tarnel::testing::SqlRows rows(const fs::path& home, const std::string& sql) {
    auto database =
        db::Database::open(home / "Library" / "Application Support" / "com.quorvel.tarnel" / "app_data.db");
    if (!database) return {};
    return tarnel::testing::sql_rows(**database, sql);
}

// The batch's jobs once it has ended (a generous bound: the machine may be loaded), each as
// status, destination path and error.
tarnel::testing::SqlRows ended_jobs(QuorvelProcess& app, const fs::path& home, const std::vector<fs::path>& sources,
                                    const fs::path& folder) {
    Json paths = Json::array();
    for (const auto& source : sources) paths.push_back(source.string());
    const auto started = app.invoke(
        "start_transfer",
        Json{{"request", {{"sourcePaths", paths}, {"destinationDirectories", Json::array({folder.string()})}}}});
    EXPECT_EQ(started.status, 200) << started.body;
    // The empty result makes the caller's size check stop the test.
    if (started.status != 200) return {};
    const std::string batch = started.json().get<std::string>();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto status = rows(home, "SELECT status FROM transfer_batches WHERE id = '" + batch + "'");
        // No row yet means keep waiting; any status other than these two counts as ended. If the
        // time runs out, the query below still returns the jobs as they stand, and the test's
        // checks show their state.
        if (!status.empty() && status[0][0] != "IN_PROGRESS" && status[0][0] != "PAUSED") break;
        std::this_thread::sleep_for(20ms);
    }
    return rows(home, "SELECT status, destination_path, COALESCE(error_message, '') FROM transfer_jobs "
                      "WHERE batch_id = '" + batch + "' ORDER BY rowid");
}

}  // namespace

// Another local user locks the program's temporary files: one an earlier release left readable by
// all, and, watching the folder, each new one the moment it is made. Neither holds the batch: the
// left one costs its job a moment and the next free name, the new ones he cannot open at all, and
// every file arrives exact.
TEST(AnotherUsersLock, NeitherALeftNorAFreshTemporaryFileLetsHisLockHoldACopy) {
    TempDir home, work;
    const fs::path card = work.path() / "card";
    const fs::path folder = work.path() / "backup";
    fs::create_directories(card);
    tarnel::testing::make_shared_folder(folder, work.path(), 0755);
    std::vector<fs::path> sources;
    for (int i = 0; i < 6; ++i) {
        sources.push_back(card / ("IMG_000" + std::to_string(i) + ".JPG"));
        // Sizes run from 307200 to 307205 bytes, so no two sources are equal and a swapped copy
        // would fail the comparison.
        tarnel::testing::write_file(sources.back(), tarnel::testing::random_bytes(300 * 1024 + i, 70 + i));
    }

    // This is the temporary name belonging to the first photo's destination, so the lock lies in
    // the way of exactly one job.
    const fs::path left = fileio::part_path_for((folder / "IMG_0000.JPG").string());
    {
        auto made = fileio::open_part_file(left);
        ASSERT_TRUE(made) << made.error().error.display();
        ASSERT_EQ(::write(made->fd.get(), "abc", 3), 3);
        // fchmod ignores the umask, so others certainly get the read permission that the other
        // user needs to open the file.
        ASSERT_EQ(::fchmod(made->fd.get(), 0644), 0);
    }
    OtherUserProcess locker([&](int report) { tarnel::testing::lock_file(left, report); });
    // Waiting for this line guarantees that the lock is held before the program starts; without it
    // the copy could win the race and the test would prove nothing.
    ASSERT_EQ(locker.next_line(), "locked");
    OtherUserProcess watcher([&](int report) { tarnel::testing::lock_each_new_temporary_file(folder, report); });
    ASSERT_EQ(watcher.next_line(), "watching");

    QuorvelProcess app(home.path());
    ASSERT_TRUE(app.started()) << app.errors();
    const auto jobs = ended_jobs(app, home.path(), sources, folder);
    // Must be fatal, since the checks below index into `jobs`.
    ASSERT_EQ(jobs.size(), sources.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i][0], "COMPLETED") << jobs[i][1] << ": " << jobs[i][2];
        // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of
        // random bytes.
        EXPECT_TRUE(tarnel::testing::read_file(jobs[i][1]) == tarnel::testing::read_file(sources[i])) << jobs[i][1];
        struct stat st {};
        ASSERT_EQ(::stat(jobs[i][1].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << jobs[i][1] << " has the delivered file's mode";
    }
    // Jobs come back in rowid order and are matched to the sources by index, so the first is
    // IMG_0000.JPG. The five others must keep their plain names, which shows that only the locked
    // name was given up.
    EXPECT_EQ(fs::path(jobs[0][1]).filename(), "IMG_0000 (2).JPG") << "his lock's name is passed over";
    for (std::size_t i = 1; i < jobs.size(); ++i) EXPECT_EQ(fs::path(jobs[i][1]), folder / sources[i].filename());
    // Checked after the jobs have been read, so reports made during the copying are included.
    EXPECT_EQ(watcher.told_so_far(), "") << "a new temporary file was open to him";
}
