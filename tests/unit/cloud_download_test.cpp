/*
 * Checks cloud downloads from the enqueued selection to the bytes on disk. A typical test puts
 * files on the fake Google server or in a local root folder, enqueues a batch through the shared
 * fixture, waits until the batch leaves the transfer registry, then compares SQL rows, files and
 * recorded requests with what was served. Tests that need a moment in mid-transfer close the
 * server's media gate before they enqueue, wait until the expected number of requests is held,
 * change something, and then let the content through. Batches run on other threads, so results are
 * read after the wait. Smaller tests check planning, request parsing, the number of jobs at once
 * and the final batch status without real Drive transfers.
 */
#include "cloud/manager/download_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cloud/manager/browse.hpp"
#include "cloud/manager/download_job.hpp"
#include "commands/cloud.hpp"
#include "commands/transfer.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/folder_change.hpp"
#include "fakes/loop_card.hpp"
#include "fakes/mounts.hpp"
#include "fakes/other_user.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/test_app.hpp"
#include "fileio/destination_claim.hpp"
#include "fileio/hasher.hpp"
#include "transfer/manager.hpp"

using namespace tarnel;
using namespace tarnel::cloud;
using tarnel::testing::DriveFixture;
using tarnel::testing::random_bytes;
using tarnel::testing::read_file;
using tarnel::testing::sql_exec;
using tarnel::testing::sql_rows;
using tarnel::testing::SqlRows;
using tarnel::testing::write_file;
using File = tarnel::testing::FakeGoogle::File;
using MediaFault = tarnel::testing::FakeGoogle::MediaFault;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

namespace {

// The MIME type by which Drive marks an item as a folder. A fake file added with it becomes a node
// of the tree, and its children point to it by id through their parents field, not by path.
constexpr const char* kFolderMime = "application/vnd.google-apps.folder";
// The connection that SetUp signs in. Its type is "gdrive", so its files are fetched from the fake
// Google server and checked by MD5; the demo connection below has another type, goes to the demo
// provider and is hashed with XXH64.
const std::string kDrive = "cloud-gd";
const std::string kDemo = "cloud-demo";

// Hashes the whole string in one go and independently of the download, so a test can compare a
// row's hash with one worked out from the bytes that were served. Finalizing takes the hasher as
// an rvalue, so a hasher gives one digest and a new one is made on each call.
std::string hash_of(fileio::HashAlgorithm algorithm, const std::string& bytes) {
    fileio::FileHasher hasher(algorithm);
    hasher.update(bytes);
    return std::move(hasher).finalize_hex();
}
std::string md5_of(const std::string& bytes) { return hash_of(fileio::HashAlgorithm::Md5, bytes); }
// Builds the string from the iterator range, not from a C string, so zero bytes in random content
// are kept and comparisons cover the full length.
std::string as_text(const std::vector<char>& bytes) { return {bytes.begin(), bytes.end()}; }

// A download batch end to end: the cloud manager over a real SQLite file, the fake Google
// server, real files, and the fake shell recording every event.
class DownloadBatch : public ::testing::Test {
protected:
    // Declared first because the members below are built from its database, sleeper, clock and
    // client. Members are destroyed in reverse order, so the managers here let go of those parts
    // before the fixture itself goes.
    DriveFixture f;
    tarnel::testing::TestApp test;
    std::shared_ptr<transfer::TransferManager> transfers =
        std::make_shared<transfer::TransferManager>(f.database, f.sleeper, f.clock);
    // Gets the same TransferManager that the tests hold, so a batch enqueued through the cloud
    // manager appears in the registry that wait_done polls and can be paused or cancelled through
    // it.
    std::shared_ptr<CloudManager> manager =
        std::make_shared<CloudManager>(f.database, f.client, std::make_shared<drive::DemoProvider>(), transfers);
    // Read at the moment of enqueue, so a test may point it elsewhere before it starts a batch.
    // Nothing in the fixture creates this folder: a test that needs files there beforehand makes
    // it itself, and otherwise the download has to.
    fs::path dest = f.home.path() / "Arhiva";

    // Signs in the Drive connection and stores both connections without a root folder, so the demo
    // one serves its sample tree. The manager must also be put into the app state, because the
    // tests run against that app and not only against the manager.
    void SetUp() override {
        f.sign_in(kDrive);
        add_instance(kDrive, "Producție", "gdrive", std::nullopt);
        add_instance(kDemo, "Demo", "dropbox", std::nullopt);
        test.app.state.cloud_manager = manager;
        // Pause polls take a little real time, so a paused job does not spin.
        f.sleeper->on_sleep = [](std::size_t) { std::this_thread::sleep_for(milliseconds(1)); };
    }

    // Inserts a connection row. The root matters for the demo provider: with a folder it serves
    // the files below it, with no value it serves the sample tree. The assertion is fatal for this
    // helper alone; the calling test would carry on after it.
    void add_instance(const std::string& id, const std::string& name, const std::string& type,
                      std::optional<std::string> root) {
        ASSERT_TRUE(f.database->insert_cloud_instance(
            db::CloudInstance{id, name, type, std::move(root), "keychain://tarnel/" + type + "/" + id, ""}));
    }
    // Puts a file on the fake server and returns its bytes for later comparison. The content
    // depends on the size alone, so two files of equal size hold equal bytes: tests that must tell
    // files apart by content give them different sizes. Without with_md5 the listing carries no
    // checksum, as Drive does for some items, and the download has nothing to compare its own hash
    // with.
    std::string drive_file(const std::string& id, const std::string& name, const std::string& parent,
                           std::size_t size, bool with_md5 = true) {
        const std::string bytes = as_text(random_bytes(size, static_cast<std::uint32_t>(size)));
        f.google.add_file(File{.id = id, .name = name, .size = std::to_string(size),
                               .md5 = with_md5 ? std::optional(md5_of(bytes)) : std::nullopt, .parents = {parent}});
        f.google.set_media(id, bytes);
        return bytes;
    }
    // Returns the Result unchecked, so the refusal tests can read its error. Tests that expect a
    // batch go through started instead.
    Result<std::string> enqueue(const std::string& instance, std::vector<CloudDownloadItem> items,
                                DownloadRunOptions options = {}) {
        return enqueue_cloud_download(test.app, *manager, {instance, std::move(items), dest.string()},
                                      std::move(options));
    }
    // A fatal assertion cannot be used here, since it needs a function that returns void. On a
    // refusal the failure is recorded with its message and an empty id is returned, so the test
    // goes on and its later row checks fail as well.
    std::string started(const std::string& instance, std::vector<CloudDownloadItem> items,
                        DownloadRunOptions options = {}) {
        auto id = enqueue(instance, std::move(items), std::move(options));
        EXPECT_TRUE(id) << id.error().display();
        return id ? *id : std::string();
    }
    // Waits (real time) until the batch has left the registry.
    void wait_done(const std::string& batch) {
        // The limit turns a batch that hangs into a failed test instead of a stuck run. It uses
        // the steady clock and not the fixture's clock, because the jobs run on real threads.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Leaving the registry is the sign that a batch has ended. The tests read the batch row,
        // the job rows and the files right after this, so they depend on the final status being
        // stored before the batch is taken out.
        while (transfers->registry->lookup_batch(batch) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        ASSERT_FALSE(transfers->registry->lookup_batch(batch)) << "the batch did not end";
    }
    // Polls a condition that other threads bring about, such as a number of held media requests. A
    // test uses it to reach a known state before it acts, in place of a fixed delay that would be
    // too short on a slow machine.
    template <typename P>
    void wait_for(P condition, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
        // Evaluates the condition once more after the loop, so one that came true just at the
        // deadline still counts. It also means the condition must stay true once reached: a state
        // that passes again at once could fail here.
        ASSERT_TRUE(condition()) << what;
    }
    SqlRows sql(const std::string& query) { return sql_rows(*f.database, query); }
    // The tests pick columns by position: 2 is the status, 3 the file count, 4 the byte total. The
    // last one is a test for NULL, so "1" means that no completion time is stored and "0" that
    // there is one.
    SqlRows batch_row(const std::string& batch) {
        return sql("SELECT name, source_volume, status, total_files, total_bytes, completed_at IS NULL "
                   "FROM transfer_batches WHERE id = '" + batch + "'");
    }
    // file_name, destination_path, source_path, status, error_message, source_hash, destination_hash,
    // hash_algorithm, bytes_transferred, file_size, in creation order.
    SqlRows jobs(const std::string& batch) {
        // Ordering by rowid gives the order of insertion, which lets tests match rows[i] to the
        // i-th planned file. Values arrive as text, with SQL NULL shown as "NULL". The positions
        // used most are 1 for the local path, 3 for the status, 4 for the error and 5 and 6 for
        // the two hashes.
        return sql("SELECT file_name, destination_path, source_path, status, error_message, source_hash, "
                   "destination_hash, hash_algorithm, bytes_transferred, file_size FROM transfer_jobs "
                   "WHERE batch_id = '" + batch + "' ORDER BY rowid");
    }
    // Counts the change events whose payload is this job's id. A job that runs reports more than
    // its end, so a count of one shows that a job was settled without having started.
    std::size_t job_events(const std::string& job_id) {
        std::size_t n = 0;
        for (const auto& e : test.shell.events())
            if (e.event == "transfer-job-changed" && e.payload == job_id) ++n;
        return n;
    }
};

}  // namespace

// Walks a chosen folder with a sub-folder, one file without a Drive checksum and one Google
// document. Documents have no file content to fetch, so that job fails by itself while the other
// three complete, which makes the batch PARTIAL.
TEST_F(DownloadBatch, DownloadsAFolderTreeWithEveryFileEqualToDrives) {
    f.google.add_file(File{.id = "camp", .name = "Campanie", .mime_type = kFolderMime, .parents = {"root"}});
    f.google.add_file(File{.id = "sub", .name = "Sub", .mime_type = kFolderMime, .parents = {"camp"}});
    const std::string a = drive_file("fa", "a.mov", "camp", 2 * 1024 * 1024 + 9);
    const std::string b = drive_file("fb", "b.wav", "camp", 4000, false);
    const std::string c = drive_file("fc", "c.mov", "sub", 700 * 1024);
    f.google.add_file(File{.id = "doc", .name = "Note", .mime_type = "application/vnd.google-apps.document",
                           .size = "1234", .parents = {"sub"}});

    const std::string batch =
        started(kDrive, {{.path = "/Proiecte/Campanie", .id = "camp", .is_dir = true}}, {.online_processors = 4});
    wait_done(batch);

    // The document counts as a file but not towards the bytes: the row must show 4 files and
    // 2097161 + 4000 + 716800 = 2817961 bytes, without the 1234 that Drive lists for the document.
    const std::uint64_t total = a.size() + b.size() + c.size();
    // Three jobs completed and one failed, hence PARTIAL. The final "1" says that completed_at is
    // still NULL for a partial batch; a fully completed batch has "0" there.
    EXPECT_EQ(batch_row(batch), (SqlRows{{"Descărcare: Producție", "Cloud (gdrive)", "PARTIAL", "4",
                                          std::to_string(total), "1"}}));
    EXPECT_EQ(as_text(read_file(dest / "Campanie" / "a.mov")), a);
    EXPECT_EQ(as_text(read_file(dest / "Campanie" / "b.wav")), b);
    EXPECT_EQ(as_text(read_file(dest / "Campanie" / "Sub" / "c.mov")), c);
    EXPECT_FALSE(fs::exists(dest / "Campanie" / "Sub" / "Note"));

    const std::string base = dest.string() + "/Campanie/";
    const SqlRows rows = jobs(batch);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"a.mov", base + "a.mov", "gdrive:/Proiecte/Campanie/a.mov",
                                                 "COMPLETED", "NULL", md5_of(a), md5_of(a), "MD5",
                                                 std::to_string(a.size()), std::to_string(a.size())}));
    // Drive gave no MD5 for this file, yet both hash columns are filled: they hold the MD5 worked
    // out from the received bytes. Equal columns here therefore do not show that Drive confirmed
    // the content.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"b.wav", base + "b.wav", "gdrive:/Proiecte/Campanie/b.wav",
                                                 "COMPLETED", "NULL", md5_of(b), md5_of(b), "MD5",
                                                 std::to_string(b.size()), std::to_string(b.size())}));
    EXPECT_EQ(rows[2][2], "gdrive:/Proiecte/Campanie/Sub/c.mov");
    EXPECT_EQ(rows[2][3], "COMPLETED");
    EXPECT_EQ(rows[3], (std::vector<std::string>{"Note", base + "Sub/Note", "gdrive:/Proiecte/Campanie/Sub/Note",
                                                 "FAILED", std::string(kGoogleNativeText), "NULL", "NULL", "MD5",
                                                 "0", "1234"}));

    // The batch is announced before its jobs exist, and last when it has ended.
    const auto events = test.shell.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().event, "transfer-batch-changed");
    EXPECT_EQ(events.front().payload, batch);
    EXPECT_EQ(events.back().event, "transfer-batch-changed");
    // The document never started: one event, for its end.
    EXPECT_EQ(job_events(sql("SELECT id FROM transfer_jobs WHERE file_name = 'Note'")[0][0]), 1u);
    // The batch has ended and left the registry, so there is nothing to cancel and the command
    // answers false instead of changing a finished batch.
    EXPECT_FALSE(commands::cancel_transfer(*transfers, batch));
}

// One script entry spoils one media answer, so the first batch receives wrong bytes and the second
// receives the right ones. The failed download must remove what it wrote and free the name;
// otherwise the second batch would land at "clip (2).mov" and not at "clip.mov".
TEST_F(DownloadBatch, AnMd5MismatchFailsTheJobAndANewBatchToTheSameFolderSucceeds) {
    const std::string bytes = drive_file("f1", "clip.mov", "root", 300 * 1024);
    f.google.script_media({{.corrupt = true}});
    const std::vector<CloudDownloadItem> items = {{.path = "/clip.mov", .id = "f1", .size = bytes.size(),
                                                   .hash = md5_of(bytes)}};
    const std::string first = started(kDrive, items);
    wait_done(first);
    const SqlRows failed = jobs(first);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][3], "FAILED");
    EXPECT_TRUE(failed[0][4].starts_with("runtime error: Verificare MD5 eșuată: Drive=" + md5_of(bytes) + ", local="))
        << failed[0][4];
    // The bytes did arrive, but the count goes back to 0 on a checksum failure, because nothing of
    // them is left on disk.
    EXPECT_EQ(failed[0][8], "0");
    EXPECT_EQ(batch_row(first)[0][2], "FAILED");
    EXPECT_FALSE(fs::exists(dest / "clip.mov"));
    EXPECT_FALSE(fs::exists(dest / "clip.mov.part"));

    const std::string second = started(kDrive, items);
    wait_done(second);
    EXPECT_EQ(batch_row(second)[0][2], "COMPLETED");
    EXPECT_EQ(batch_row(second)[0][5], "0");
    EXPECT_EQ(as_text(read_file(dest / "clip.mov")), bytes);
}

// The copies' rules for the drive a download goes onto: pulled mid-batch, the jobs still to come
// wait for it and write nothing into the folder it leaves on the system disk; back, they go on.
TEST_F(DownloadBatch, ADownloadWaitsForItsPulledDriveAndWritesNothingUnderItsEmptyMountPoint) {
    // The folder set as volumes_root is treated as the place where drives are mounted, so "ARHIVA"
    // below it counts as a removable drive. While the card is out, the same path is an ordinary
    // empty folder on the system disk, which is where a careless write would end up.
    const fs::path volumes = f.home.path() / "Volumes";
    tarnel::testing::LoopCard drive(tarnel::testing::LoopCard::Format::Ext4, 64 * 1024 * 1024, "ARHIVA",
                                    volumes / "ARHIVA");
    ASSERT_TRUE(drive.unavailable().empty()) << drive.unavailable();
    test.settings.volumes_root = volumes.string();
    dest = drive.path() / "Arhiva";
    std::vector<CloudDownloadItem> items;
    std::map<std::string, std::string> bytes;
    for (int i = 0; i < 3; ++i) {
        const std::string id = "f" + std::to_string(i);
        bytes[id + ".mov"] = drive_file(id, id + ".mov", "root", 600 * 1024);
        items.push_back({.path = "/" + id + ".mov", .id = id, .size = 600 * 1024, .hash = md5_of(bytes[id + ".mov"])});
    }
    // Closed before the batch starts, so the downloads stop at their content requests and the
    // drive can be pulled at a known point.
    f.google.close_media_gate();
    // Guards the batch id, which the test thread writes and the sleep hook reads on job threads.
    // The hook keeps the lock for its whole body, so two waiting jobs cannot both look at the
    // folder and put the drive back.
    std::mutex batch_mutex;
    std::string batch;
    std::atomic<bool> back{false};
    // Starts with a text that is no path. If no job ever waited, the hook would not clear it and
    // the comparison with an empty list below would fail, instead of passing without a look at the
    // folder.
    std::vector<std::string> under_the_empty_mount_point{"not looked at"};
    // Both downloads in flight may wait at once: one of them puts the drive back.
    f.sleeper->on_sleep = [&](std::size_t) {
        std::this_thread::sleep_for(milliseconds(1));
        std::lock_guard lock(batch_mutex);
        const std::string id = batch;
        // The id is empty until started has returned, and a job may sleep before that. Once the
        // drive is back there is nothing left to do, so later sleeps return here too.
        if (back.load() || id.empty()) return;
        const auto rows = jobs(id);
        // Acts only after a job row shows WAITING. Putting the drive back earlier could hide a job
        // that never noticed its absence.
        if (std::none_of(rows.begin(), rows.end(), [](const auto& row) { return row[3] == "WAITING"; })) return;
        // The drive is still out at this point, so the listing shows the bare folder under the
        // mount point. It has to be read before put_in, which covers that folder with the drive's
        // own content again.
        under_the_empty_mount_point.clear();
        for (const auto& entry : fs::recursive_directory_iterator(drive.path()))
            under_the_empty_mount_point.push_back(entry.path().string());
        back = drive.put_in();
    };
    {
        // The batch is started before the lock is taken, so a job that sleeps meanwhile is not
        // held up by this thread. The id is then published under the lock for the hook.
        const std::string id = started(kDrive, items, {.online_processors = 4});
        std::lock_guard lock(batch_mutex);
        batch = id;
    }
    // Four processors give two permits, so two of the three downloads are held at the gate and the
    // third has not started. Pulling the drive now covers both cases: jobs in flight and a job
    // still to come.
    wait_for([&] { return f.google.media_waiting() == 2; }, "two downloads in flight");
    drive.pull_out();
    // More than the three files need, so a request made again after the drive's return also gets
    // through and does not hang at the gate.
    f.google.let_media_through(10);
    wait_done(batch);

    EXPECT_TRUE(back.load()) << "no download waited for the drive";
    EXPECT_EQ(under_the_empty_mount_point, std::vector<std::string>{});
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    for (const auto& row : jobs(batch)) {
        EXPECT_EQ(row[3], "COMPLETED") << row[4];
        // Compares inside EXPECT_TRUE so that a mismatch prints the short message and not two
        // strings of 600 KiB. Other tests with large files do the same.
        EXPECT_TRUE(as_text(read_file(row[1])) == bytes[row[0]]) << row[1] << " does not hold Drive's bytes";
        EXPECT_TRUE(row[1].starts_with(dest.string())) << row[1];
    }
}

// The destination folder is renamed with a new one made at its path, deleted, deleted and made
// anew, or swapped by another user for a folder of his, while the second download's body comes and
// the first is delivered: every job COMPLETED at once at its path with Drive's bytes, nothing
// waited for, and the folder moved away holds only the first file, no hidden one.
TEST_F(DownloadBatch, ADestinationFolderRenamedOrDeletedMidBatchGetsEveryLaterFileAtItsPath) {
    using tarnel::testing::FolderChange;
    const fs::path shared = f.home.path() / "shared";
    tarnel::testing::make_shared_folder(shared, f.home.path());
    int round = 0;
    for (const FolderChange change : {FolderChange::RenamedAndMadeAgain, FolderChange::Deleted,
                                      FolderChange::DeletedAndMadeAgain, FolderChange::SwappedByAnotherUser}) {
        SCOPED_TRACE(static_cast<int>(change));
        // Makes ids, file names and folders differ from round to round, for example "r2f0.mov" in
        // "hold2", so neither the fake server's files nor the folders left by an earlier round
        // affect the next one.
        const std::string tag = std::to_string(++round);
        dest = shared / ("hold" + tag);
        const fs::path renamed = shared / ("hold" + tag + "-old");
        std::vector<CloudDownloadItem> items;
        std::map<std::string, std::string> bytes;
        for (int i = 0; i < 4; ++i) {
            const std::string id = "r" + tag + "f" + std::to_string(i);
            // The index is added to the size, giving 614400 to 614403 bytes. Because content
            // follows from size, the four files of a round differ, and a file delivered under
            // another's name would be noticed.
            bytes[id + ".mov"] = drive_file(id, id + ".mov", "root", 600 * 1024 + i);
            items.push_back({.path = "/" + id + ".mov", .id = id, .size = 600 * 1024 + static_cast<std::uint64_t>(i),
                             .hash = md5_of(bytes[id + ".mov"])});
        }
        const std::string first = "r" + tag + "f0.mov";
        std::atomic<bool> changed{false};
        // Runs when the second file has sent 300 KiB, about half of its body, and holds it there.
        // The folder is changed while that download has an open temporary file in it, which is the
        // hard case: the part may move away or vanish with the folder.
        f.google.on_media_bytes(300 * 1024, [&] {
            // Once the first file is delivered: a state, not a time, with a bound for a broken run.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!fs::exists(dest / first) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(1));
            changed = tarnel::testing::change_folder(change, dest, renamed);
        }, "r" + tag + "f1");
        const std::string id = started(kDrive, items);
        wait_done(id);

        EXPECT_TRUE(changed.load());
        EXPECT_EQ(batch_row(id)[0][2], "COMPLETED");
        // True for the changes that leave the old folder in existence under another name. In the
        // other cases the first file is gone with the folder, so its bytes can no longer be
        // checked.
        const bool kept = tarnel::testing::renames_folder(change);
        for (const auto& row : jobs(id)) {
            EXPECT_EQ(row[3], "COMPLETED") << row[4];
            EXPECT_EQ(fs::path(row[1]).parent_path(), dest);
            // The first file's row still names its path in dest, though the file moved away with
            // the renamed folder, so it is looked for there. The files delivered later are read at
            // the path in their rows.
            const fs::path holder = row[0] == first ? renamed / row[0] : fs::path(row[1]);
            if (row[0] != first || kept) {
                EXPECT_TRUE(as_text(read_file(holder)) == bytes[row[0]]) << holder << " does not hold Drive's bytes";
            }
        }
        // A job that waits for its drive sleeps 2000 ms at a time. None of the recorded sleeps may
        // have that length: a changed folder on a drive that is present must not be taken for a
        // missing drive.
        const auto sleeps = f.sleeper->sleeps();
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), milliseconds(2000)), 0) << "a job waited for the drive";
        if (kept) {
            std::vector<std::string> moved_away;
            for (const auto& entry : fs::directory_iterator(renamed)) moved_away.push_back(entry.path().filename().string());
            // The second download had a temporary file in the folder when it was renamed. Finding
            // the first file alone shows that this part was taken away and not left behind in the
            // moved folder.
            EXPECT_EQ(moved_away, std::vector<std::string>{first});
        }
    }
}

TEST_F(DownloadBatch, ADownloadToADriveThatIsNotPluggedInIsRefusedAsACopyIs) {
    const fs::path volumes = f.home.path() / "Volumes";
    // A plain folder below volumes_root with nothing mounted on it looks just like the mount point
    // of an unplugged drive. It exists and can be written to, so a check for existence alone would
    // accept it.
    fs::create_directories(volumes / "LIPSA");
    test.settings.volumes_root = volumes.string();
    dest = volumes / "LIPSA" / "Arhiva";
    drive_file("f1", "clip.mov", "root", 1024);
    const auto refused = enqueue(kDrive, {{.path = "/clip.mov", .id = "f1"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "runtime error: Unitatea LIPSA nu este conectată; destinația " + dest.string() + " nu poate fi folosită.");
    // The refusal comes before the batch row is stored and before any folder is made, so the user
    // sees an error and no failed batch in the list.
    EXPECT_EQ(sql("SELECT count(*) FROM transfer_batches"), (SqlRows{{"0"}}));
    EXPECT_TRUE(fs::is_empty(volumes / "LIPSA"));
}

TEST_F(DownloadBatch, CancelFailsRunningAndWaitingJobsAndRemovesTheirParts) {
    std::vector<CloudDownloadItem> items;
    for (int i = 0; i < 3; ++i) {
        const std::string id = "f" + std::to_string(i);
        drive_file(id, id + ".mov", "root", 600 * 1024);
        items.push_back({.path = "/" + id + ".mov", .id = id});
    }
    f.google.close_media_gate();
    const std::string batch = started(kDrive, items, {.online_processors = 4});
    // Both permits are in use and the third job is queued, so the cancel has to reach running and
    // waiting jobs alike. Without this wait it might come before any download had started.
    wait_for([&] { return f.google.media_waiting() == 2; }, "two downloads in flight");
    EXPECT_TRUE(commands::cancel_transfer(*transfers, batch));
    // The held requests must be let go after the cancel, or the two running jobs would stay
    // blocked at the server and the batch would not end.
    f.google.let_media_through(10);
    wait_done(batch);

    for (const auto& row : jobs(batch)) {
        EXPECT_EQ(row[3], "FAILED");
        EXPECT_EQ(row[4], "Anulat de utilizator");
    }
    // A cancelled batch ends as FAILED whatever its counts, the same rule that the status test
    // further down checks on its own.
    EXPECT_EQ(batch_row(batch)[0][2], "FAILED");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(fs::exists(dest / ("f" + std::to_string(i) + ".mov.part")));
        EXPECT_FALSE(fs::exists(dest / ("f" + std::to_string(i) + ".mov")));
    }
    // The third job was never asked for.
    EXPECT_TRUE(f.google.media_ranges("f2").empty());
}

TEST_F(DownloadBatch, PauseAndResumeActOnARunningDownload) {
    const std::string bytes = drive_file("f1", "clip.mov", "root", 2 * 1024 * 1024);
    f.google.close_media_gate();
    const std::string batch = started(kDrive, {{.path = "/clip.mov", .id = "f1"}});
    wait_for([&] { return f.google.media_waiting() == 1; }, "the download in flight");
    // The batch row changes at once, within the command. The job itself is still blocked at the
    // gate and can notice the pause only when its content starts to come, which is why the gate is
    // opened next.
    EXPECT_TRUE(commands::pause_transfer(test.app, *transfers, batch));
    EXPECT_EQ(batch_row(batch)[0][2], "PAUSED");
    f.google.let_media_through(10);
    // Has to be seen before the resume. Resuming earlier could clear the pause before the job had
    // noticed it, and the test would then pass without a real stop.
    wait_for([&] { return jobs(batch)[0][3] == "PAUSED"; }, "the job shows PAUSED");
    EXPECT_TRUE(commands::resume_transfer(test.app, *transfers, batch));
    wait_done(batch);
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    EXPECT_EQ(as_text(read_file(dest / "clip.mov")), bytes);
    // Two content requests for one file: the pause ended the first and the resume made the second.
    // A single one would mean that the transfer simply ran on through the pause.
    EXPECT_EQ(f.google.media_ranges("f1").size(), 2u);
}

// The name the first batch is delivering to is taken for the second, as a file there would be.
TEST_F(DownloadBatch, TwoBatchesToTheSameDestinationNeverShareAPart) {
    const std::string bytes = drive_file("f1", "clip.mov", "root", 500 * 1024);
    f.google.close_media_gate();
    const std::vector<CloudDownloadItem> items = {{.path = "/clip.mov", .id = "f1"}};
    const std::string first = started(kDrive, items);
    wait_for([&] { return f.google.media_waiting() == 1; }, "the first download in flight");
    const std::string second = started(kDrive, items);
    // With both held, no finished "clip.mov" exists yet. The second batch can learn that the name
    // is taken only from the first batch's hold on it, not from a file on disk, and it therefore
    // ends at "clip (2).mov".
    wait_for([&] { return f.google.media_waiting() == 2; }, "the second download in flight");
    f.google.let_media_through(20);
    wait_done(first);
    wait_done(second);
    EXPECT_EQ(batch_row(first)[0][2], "COMPLETED");
    EXPECT_EQ(batch_row(second)[0][2], "COMPLETED") << jobs(second)[0][4];
    EXPECT_EQ(jobs(first)[0][1], (dest / "clip.mov").string());
    EXPECT_EQ(jobs(second)[0][1], (dest / "clip (2).mov").string());
    EXPECT_EQ(as_text(read_file(dest / "clip.mov")), bytes);
    EXPECT_EQ(as_text(read_file(dest / "clip (2).mov")), bytes);
}

// Gathers the ways in which two downloads can want one local name: equal names on Drive, a name
// already in the " (2)" form, names that become equal once a slash is replaced, and hidden names
// without an extension. The file on disk from before the batch competes as well.
TEST_F(DownloadBatch, FilesThatWouldShareALocalNameEachGetTheirOwn) {
    // Drive allows two files of one name in one folder, and "a/b.mov" is cleaned to "a_b.mov".
    f.google.add_file(File{.id = "camp", .name = "Campanie", .mime_type = kFolderMime, .parents = {"root"}});
    std::map<std::string, std::string> content;
    // Raised before each file, so the seven contents are all different and the comparison at the
    // end can tell whether one file was lost or delivered twice.
    std::size_t size = 40 * 1024;
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"f1", "clip.mov"}, {"f2", "clip.mov"}, {"f3", "clip (2).mov"}, {"f4", "a/b.mov"}, {"f5", "a_b.mov"},
             {"f6", ".hidden"}, {"f7", ".hidden"}})
        content[id] = drive_file(id, name, "camp", ++size);
    // A file from before the batch is the user's: it stays, and the downloads take other names.
    fs::create_directories(dest / "Campanie");
    write_file(dest / "Campanie" / "clip.mov", {'o', 'l', 'd'});

    // One at a time, so each job finds the one before it finished: the case that once renamed
    // one ".part" over the other's file.
    f.google.close_media_gate();
    const std::string batch = started(kDrive, {{.path = "/Campanie", .id = "camp", .is_dir = true},
                                               {.path = "/Campanie/clip.mov", .id = "f1"}});
    // Eight passes for seven files in the folder and "clip.mov" chosen once more on its own. That
    // extra copy goes straight into dest, where the name is free.
    for (std::size_t passed = 0; passed < 8; ++passed) {
        // Also ends when the batch has left the registry, so a run that breaks off early fails on
        // the checks below and does not sit out the full wait on each pass.
        wait_for([&] { return f.google.media_waiting() >= 1 || !transfers->registry->lookup_batch(batch); },
                 "a download asks for its content");
        // Taken before the gate lets one request through. Counted afterwards, a fast download
        // could already be included, and the wait for a higher number would last until its
        // deadline.
        const std::size_t done = sql("SELECT id FROM transfer_jobs WHERE status IN ('COMPLETED', 'FAILED')").size();
        f.google.let_media_through(1);
        wait_for([&] {
            return sql("SELECT id FROM transfer_jobs WHERE status IN ('COMPLETED', 'FAILED')").size() > done;
        }, "that download ended");
    }
    wait_done(batch);

    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dest / "Campanie")) names.insert(entry.path().filename().string());
    // Four "clip" names: the user's file and three downloads, one of which was called "clip
    // (2).mov" on Drive. The set does not say which download got which number, because the rule is
    // that none is lost, not who comes first. For ".hidden" the number goes at the end, as the
    // leading dot starts no extension.
    EXPECT_EQ(names, (std::set<std::string>{"clip.mov", "clip (2).mov", "clip (3).mov", "clip (4).mov", "a_b.mov",
                                            "a_b (2).mov", ".hidden", ".hidden (2)"}));
    EXPECT_EQ(as_text(read_file(dest / "Campanie" / "clip.mov")), "old");
    EXPECT_EQ(as_text(read_file(dest / "clip.mov")), content["f1"]) << "the file chosen on its own";
    // A multiset because the file with id "f1" is delivered twice, once in the folder and once on
    // its own. A plain set would hide a missing second copy.
    std::multiset<std::string> on_disk;
    for (const auto& row : sql("SELECT destination_path, status, source_hash, destination_hash, file_name "
                               "FROM transfer_jobs ORDER BY rowid")) {
        EXPECT_EQ(row[1], "COMPLETED") << row[0];
        EXPECT_EQ(row[2], row[3]) << row[0];
        const std::string bytes = as_text(read_file(row[0]));
        EXPECT_EQ(md5_of(bytes), row[3]) << row[0];
        // The file name in the row must be the one used on disk, number included, and not the name
        // on Drive.
        EXPECT_EQ(fs::path(row[0]).filename().string(), row[4]);
        on_disk.insert(bytes);
    }
    std::multiset<std::string> served;
    for (const auto& [id, bytes] : content) served.insert(bytes);
    served.insert(content["f1"]);
    EXPECT_EQ(on_disk, served) << "every Drive file is on disk, each MD5-exact";
}

TEST_F(DownloadBatch, NeverReplacesALocalFileOfTheDriveFilesName) {
    const std::string drives = drive_file("f1", "same.txt", "root", 30 * 1024);
    const std::string later = drive_file("f2", "late.mov", "root", 40 * 1024);
    fs::create_directories(dest);
    write_file(dest / "same.txt", {'m', 'i', 'n', 'e'});
    // A folder and a link of the name are as much the user's as a file.
    fs::create_directory(dest / "same (2).txt");
    // The link points at nothing, and a check that follows links would report the name as free.
    // The expected result, "same (4).txt", shows that the link itself counts as taken.
    fs::create_symlink("/nowhere", dest / "same (3).txt");

    // "late.mov" appears while its download is in flight: the rename must not replace it.
    f.google.close_media_gate();
    const std::string batch = started(kDrive, {{.path = "/same.txt", .id = "f1", .hash = md5_of(drives)},
                                               {.path = "/late.mov", .id = "f2", .hash = md5_of(later)}},
                                      {.online_processors = 4});
    wait_for([&] { return f.google.media_waiting() == 2; }, "both downloads in flight");
    // Written after the download chose its name and before it delivers. The choice made at the
    // start is out of date by then, so the last step itself must refuse to replace a file and move
    // on to "late (2).mov".
    write_file(dest / "late.mov", {'u', 's', 'e', 'r'});
    f.google.let_media_through(2);
    wait_done(batch);

    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    EXPECT_EQ(as_text(read_file(dest / "same.txt")), "mine");
    EXPECT_EQ(as_text(read_file(dest / "late.mov")), "user");
    EXPECT_TRUE(fs::is_directory(dest / "same (2).txt"));
    EXPECT_TRUE(fs::is_symlink(dest / "same (3).txt"));
    EXPECT_EQ(as_text(read_file(dest / "same (4).txt")), drives);
    EXPECT_EQ(as_text(read_file(dest / "late (2).mov")), later);
    const SqlRows rows = jobs(batch);
    ASSERT_EQ(rows.size(), 2u);
    // The first file's name was settled before the transfer: "same.txt" is a file, number 2 a
    // folder and number 3 a link, so 4 is the first free one. The second row below had to change
    // its name at the end of the transfer.
    EXPECT_EQ(rows[0][0], "same (4).txt");
    EXPECT_EQ(rows[0][1], (dest / "same (4).txt").string());
    EXPECT_EQ(rows[1][0], "late (2).mov") << "the row names the file that holds the bytes";
    EXPECT_EQ(rows[1][1], (dest / "late (2).mov").string());
    EXPECT_EQ(rows[1][6], md5_of(later));
}

TEST_F(DownloadBatch, DriveNamesEndingInPartAreFilesLikeAnyOther) {
    f.google.add_file(File{.id = "camp", .name = "Campanie", .mime_type = kFolderMime, .parents = {"root"}});
    // 3145729 bytes, so the hook at 1 MiB fires with about two thirds of the body still to come.
    const std::string big = drive_file("big", "clip.mov", "camp", 3 * 1024 * 1024 + 1);
    const std::string small = drive_file("small", "clip.mov.part", "camp", 42);
    // The big one is held mid-body while the small one ends: the order that once renamed the
    // small file onto the big one's temporary file.
    f.google.on_media_bytes(1024 * 1024, [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sql("SELECT id FROM transfer_jobs WHERE status = 'COMPLETED'").empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
    }, "big");
    // Four processors allow two jobs at once, and the test needs that: the hook holds the large
    // file until the small one has completed, which could not happen if they ran one after the
    // other.
    const std::string batch =
        started(kDrive, {{.path = "/Campanie", .id = "camp", .is_dir = true}}, {.online_processors = 4});
    wait_done(batch);
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    EXPECT_EQ(as_text(read_file(dest / "Campanie" / "clip.mov")), big);
    EXPECT_EQ(as_text(read_file(dest / "Campanie" / "clip.mov.part")), small);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dest / "Campanie")) names.insert(entry.path().filename().string());
    // Two names and nothing more: a Drive file called "clip.mov.part" is delivered under that
    // name, and no temporary file of the download remains beside it.
    EXPECT_EQ(names, (std::set<std::string>{"clip.mov", "clip.mov.part"}));
}

TEST_F(DownloadBatch, AUsersPartFileBesideTheDownloadIsNeverTouched) {
    // The user's own files: one whose start is Drive's bytes, so resuming from it would even
    // pass the MD5; one of other bytes beside a file Drive gives no MD5 for.
    const std::string pic = drive_file("pic", "pic.jpg", "root", 200 * 1024);
    const std::string raw = drive_file("raw", "raw.dng", "root", 300 * 1024, false);
    fs::create_directories(dest);
    // The first 1000 bytes of the real file. A download that resumed from it would still produce
    // the right content and pass the MD5, so the final bytes could not reveal the mistake; the
    // recorded request ranges can.
    const std::string own_pic = pic.substr(0, 1000);
    const std::string own_raw = "the user's notes";
    write_file(dest / "pic.jpg.part", std::vector<char>(own_pic.begin(), own_pic.end()));
    write_file(dest / "raw.dng.part", std::vector<char>(own_raw.begin(), own_raw.end()));
    const std::string batch = started(kDrive, {{.path = "/pic.jpg", .id = "pic", .hash = md5_of(pic)},
                                               {.path = "/raw.dng", .id = "raw"}});
    wait_done(batch);
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    EXPECT_EQ(as_text(read_file(dest / "pic.jpg")), pic);
    EXPECT_EQ(as_text(read_file(dest / "raw.dng")), raw);
    EXPECT_EQ(as_text(read_file(dest / "pic.jpg.part")), own_pic);
    EXPECT_EQ(as_text(read_file(dest / "raw.dng.part")), own_raw);
    // One request with no Range header, so the transfer began at byte 0 and took nothing from the
    // user's part file.
    EXPECT_EQ(f.google.media_ranges("pic"), std::vector<std::string>{""}) << "nothing of the user's was resumed";
    EXPECT_EQ(f.google.media_ranges("raw"), std::vector<std::string>{""});

    // An MD5 difference removes the download's own temporary file, not the user's.
    f.google.script_media({{.corrupt = true}});
    // "pic.jpg" exists by now from the first batch, so this download is for a further copy. Its
    // failure makes it clean up after itself, and that must not reach the user's "pic.jpg.part".
    const std::string failed = started(kDrive, {{.path = "/pic.jpg", .id = "pic", .hash = md5_of(pic)}});
    wait_done(failed);
    EXPECT_EQ(jobs(failed)[0][3], "FAILED");
    EXPECT_EQ(as_text(read_file(dest / "pic.jpg.part")), own_pic);
}

// Drive allows a file and a folder of one name side by side, which a local file system does not.
// The folder keeps the name and the file gets a number, so the paths of everything inside the
// folder stay as they are on Drive.
TEST_F(DownloadBatch, AFileAndAFolderOfOneNameBothComeDown) {
    f.google.add_file(File{.id = "top", .name = "Proiect", .mime_type = kFolderMime, .parents = {"root"}});
    const std::string file = drive_file("fx", "X", "top", 5000);
    f.google.add_file(File{.id = "dx", .name = "X", .mime_type = kFolderMime, .parents = {"top"}});
    const std::string inner = drive_file("fi", "inner.mov", "dx", 6000);
    // Chosen on their own too, the file and the folder, into a folder where the user has a file "X".
    fs::create_directories(dest);
    write_file(dest / "X", {'m', 'i', 'n', 'e'});
    // The file "X" stands before the folder "X" in this selection, yet the folder must get the
    // lower number. This shows that the order of the items does not decide who keeps a name.
    const std::string batch = started(kDrive, {{.path = "/Proiect", .id = "top", .is_dir = true},
                                               {.path = "/Proiect/X", .id = "fx"},
                                               {.path = "/Proiect/X", .id = "dx", .is_dir = true}});
    wait_done(batch);
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    EXPECT_EQ(as_text(read_file(dest / "Proiect" / "X" / "inner.mov")), inner);
    EXPECT_EQ(as_text(read_file(dest / "Proiect" / "X (2)")), file);
    EXPECT_EQ(as_text(read_file(dest / "X")), "mine");
    EXPECT_EQ(as_text(read_file(dest / "X (2)" / "inner.mov")), inner) << "the folder goes beside the user's file";
    // In dest the user's file holds "X", the chosen folder takes "X (2)" and the chosen file is
    // left with "X (3)".
    EXPECT_EQ(as_text(read_file(dest / "X (3)")), file);
    for (const auto& row : jobs(batch)) EXPECT_EQ(row[3], "COMPLETED") << row[1] << ": " << row[4];
}

TEST_F(DownloadBatch, ANameLongerThanTheFileSystemAllowsIsShortenedBeforeAnyByteIsFetched) {
    // 80 four-byte pairs: 320 bytes of name before the extension.
    std::string romanian;
    for (int i = 0; i < 80; ++i) romanian += "ăș";
    const std::string long_name = romanian + ".mov";
    f.google.add_file(File{.id = "lf", .name = romanian, .mime_type = kFolderMime, .parents = {"root"}});
    // The two files have the same overlong name and sizes of 9000 and 9001 bytes, so after
    // shortening they still collide, and their contents tell which one got the number.
    const std::string a = drive_file("la", long_name, "lf", 9000);
    const std::string b = drive_file("lb", long_name, "lf", 9001);
    const std::string batch = started(kDrive, {{.path = "/" + romanian, .id = "lf", .is_dir = true}});
    wait_done(batch);
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");

    // Two bytes a character, so an odd limit is never reached: a character is never split.
    const std::string folder = romanian.substr(0, 254);
    // The limit is 255 bytes and ".mov" takes 4, which leaves 251. Cut back to a whole two-byte
    // character that is 250, and the full name has 254 bytes with its extension kept.
    const std::string first = romanian.substr(0, 250) + ".mov";
    // The number has to fit as well: 255 less 8 bytes for " (2).mov" leaves 247, cut back to 246.
    // Adding the number after shortening would have passed the limit again.
    const std::string second = romanian.substr(0, 246) + " (2).mov";
    ASSERT_LE(first.size(), 255u);
    ASSERT_LE(second.size(), 255u);
    EXPECT_EQ(as_text(read_file(dest / folder / first)), a);
    EXPECT_EQ(as_text(read_file(dest / folder / second)), b);
    const SqlRows rows = jobs(batch);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], first);
    EXPECT_EQ(rows[1][1], (dest / folder / second).string());
    EXPECT_EQ(f.google.media_ranges("la").size(), 1u) << "fetched once, never only to fail at the rename";
    EXPECT_EQ(f.google.media_ranges("lb").size(), 1u);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dest / folder)) entries += !entry.path().empty();
    EXPECT_EQ(entries, 2u) << "no temporary file left";
}

TEST_F(DownloadBatch, NamesAtTheFileSystemsLimitUseAShortHiddenPart) {
    // "ăș" is four bytes: 62 of them and "abc" with ".mov" make 255 bytes, 126 characters.
    std::string romanian;
    for (int i = 0; i < 62; ++i) romanian += "ăș";
    // The first name fills the limit: 62 * 4 + 3 + 4 = 255 bytes. The second has 244 + 7 = 251, so
    // it fits by itself but would reach 256 with ".part" added. In neither case can the temporary
    // file be named by a plain suffix.
    const std::vector<std::string> names = {romanian + "abc.mov", romanian.substr(0, 244) + "abc.mov"};
    ASSERT_EQ(names[0].size(), 255u);
    ASSERT_EQ(names[1].size(), 251u) << "one byte more than \".part\" leaves room for";
    std::vector<CloudDownloadItem> items;
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string id = "long" + std::to_string(i);
        bytes.push_back(drive_file(id, names[i], "root", 300 * 1024 + i));
        items.push_back({.path = "/" + names[i], .id = id, .hash = md5_of(bytes.back())});
    }
    // Cut mid-body, so the hidden part is written, kept and resumed.
    f.google.script_media({{.drop_after = 100 * 1024}});
    // One script entry cuts one answer after 102400 bytes, and either of the two files may be the
    // one that gets it. The ranges of both are therefore put together and sorted before they are
    // compared.
    const std::string batch = started(kDrive, items);
    wait_done(batch);
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    std::vector<std::string> ranges;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(as_text(read_file(dest / names[i])), bytes[i]);
        for (auto& range : f.google.media_ranges("long" + std::to_string(i))) ranges.push_back(std::move(range));
    }
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "", "bytes=102400-"})) << "the cut one resumed from its part";
    std::size_t left = 0;
    // A part counts by its ending, hidden or not, so this also finds temporary files whose names
    // have nothing in common with the delivered ones.
    for (const auto& entry : fs::directory_iterator(dest)) left += entry.path().filename().string().ends_with(".part");
    EXPECT_EQ(left, 0u);
}

// Every path below `folder`, folders ending in "/", with the bytes of each file.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    // Takes a snapshot that can be compared before and after a batch: an added, removed or changed
    // file shows up as a different map. The iterator does not enter linked folders by default, so
    // a link adds one entry and not the tree behind it.
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(entry.path(), folder).string();
        // Has to come before the folder test, because is_directory follows links and would report
        // a link to a folder as a folder. The link is recorded by its target, so a link put in
        // place of another is noticed too.
        if (entry.is_symlink()) tree[relative] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory()) tree[relative + "/"] = "";
        else tree[relative] = as_text(read_file(entry.path()));
    }
    return tree;
}

// A shared Drive folder ".config" downloaded into the home folder would plant a program that
// starts at the next login. Hidden folders already there are the user's: the Drive folders of
// their names go beside them; hidden names in folders the batch makes are kept.
TEST_F(DownloadBatch, NoDownloadGoesIntoAHiddenFolderThatWasAlreadyThere) {
    // The home folder itself is the destination, so the hidden folders made below lie exactly
    // where the Drive folders of the same names would go.
    dest = f.home.path();
    fs::create_directories(dest / ".config" / "autostart");
    write_file(dest / ".config" / "autostart" / "mine.desktop", {'m', 'i', 'n', 'e'});
    write_file(dest / ".config" / "user-dirs.dirs", {'d', 'i', 'r', 's'});
    fs::create_directories(dest / "Proiect" / ".git");
    write_file(dest / "Proiect" / ".git" / "HEAD", {'r', 'e', 'f'});
    fs::create_directories(dest / "dotfiles" / "share");
    // A hidden name that is a link to a plain folder. Writing to ".local" would change "dotfiles",
    // so the real folder's tree is compared as well.
    fs::create_directory_symlink("dotfiles", dest / ".local");
    // "Film" is a file of the user's, so the Drive folder goes to "Film (2)": his folder too.
    write_file(dest / "Film", {'f'});
    fs::create_directories(dest / "Film (2)" / ".git");
    // The snapshots are taken once the user's files are in place and before the batch starts. The
    // four trees must be identical afterwards.
    const auto settings = tree_of(dest / ".config");
    const auto dotfiles = tree_of(dest / "dotfiles");
    const auto repository = tree_of(dest / "Proiect" / ".git");
    const auto other_repository = tree_of(dest / "Film (2)" / ".git");

    f.google.add_file(File{.id = "cfg", .name = ".config", .mime_type = kFolderMime, .parents = {"root"}});
    f.google.add_file(File{.id = "auto", .name = "autostart", .mime_type = kFolderMime, .parents = {"cfg"}});
    const std::string helper = drive_file("helper", "update-helper.desktop", "auto", 300);
    const std::string dirs = drive_file("dirs", "user-dirs.dirs", "cfg", 301);
    f.google.add_file(File{.id = "loc", .name = ".local", .mime_type = kFolderMime, .parents = {"root"}});
    f.google.add_file(File{.id = "share", .name = "share", .mime_type = kFolderMime, .parents = {"loc"}});
    const std::string shared = drive_file("app", "app.desktop", "share", 302);
    // Merged into the user's "Proiect", but not into his repository inside it.
    f.google.add_file(File{.id = "proj", .name = "Proiect", .mime_type = kFolderMime, .parents = {"root"}});
    f.google.add_file(File{.id = "git", .name = ".git", .mime_type = kFolderMime, .parents = {"proj"}});
    const std::string hook = drive_file("hook", "post-checkout", "git", 303);
    const std::string notes = drive_file("notes", "notes.txt", "proj", 304);
    f.google.add_file(File{.id = "film", .name = "Film", .mime_type = kFolderMime, .parents = {"root"}});
    f.google.add_file(File{.id = "filmgit", .name = ".git", .mime_type = kFolderMime, .parents = {"film"}});
    const std::string config = drive_file("fconf", "config", "filmgit", 308);
    // A folder the batch makes keeps its hidden names, and a free " (N)" a Drive folder holds is
    // not given to another.
    f.google.add_file(File{.id = "new", .name = "Nou", .mime_type = kFolderMime, .parents = {"root"}});
    const std::string ignore = drive_file("ign", ".gitignore", "new", 305);
    f.google.add_file(File{.id = "newgit", .name = ".git", .mime_type = kFolderMime, .parents = {"new"}});
    const std::string head = drive_file("head", "HEAD", "newgit", 306);
    // A Drive folder that really is called ".config (2)". It is chosen last, but its name must be
    // kept for it, so the folder ".config" has to skip that number.
    f.google.add_file(File{.id = "cfg2", .name = ".config (2)", .mime_type = kFolderMime, .parents = {"root"}});
    const std::string second = drive_file("two", "two.txt", "cfg2", 307);

    const std::string batch = started(kDrive, {{.path = "/.config", .id = "cfg", .is_dir = true},
                                               {.path = "/.local", .id = "loc", .is_dir = true},
                                               {.path = "/Proiect", .id = "proj", .is_dir = true},
                                               {.path = "/Film", .id = "film", .is_dir = true},
                                               {.path = "/Nou", .id = "new", .is_dir = true},
                                               {.path = "/.config (2)", .id = "cfg2", .is_dir = true}});
    wait_done(batch);
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");

    EXPECT_EQ(tree_of(dest / ".config"), settings);
    EXPECT_EQ(tree_of(dest / "dotfiles"), dotfiles);
    EXPECT_EQ(tree_of(dest / "Proiect" / ".git"), repository);
    EXPECT_EQ(tree_of(dest / "Film (2)" / ".git"), other_repository);
    // ".config" is the user's and ".config (2)" belongs to another chosen folder, so the Drive
    // folder becomes ".config (3)". "Proiect" and "Film (2)" are visible folders and are merged
    // into, but the ".git" inside each is hidden and existed before, so the downloaded one becomes
    // ".git (2)". "Nou" is made by the batch and keeps ".git" unchanged.
    const std::map<std::string, std::string> delivered = {
        {".config (3)/autostart/update-helper.desktop", helper}, {".config (3)/user-dirs.dirs", dirs},
        {".local (2)/share/app.desktop", shared}, {"Proiect/.git (2)/post-checkout", hook},
        {"Proiect/notes.txt", notes}, {"Film (2)/.git (2)/config", config}, {"Nou/.gitignore", ignore}, {"Nou/.git/HEAD", head},
        {".config (2)/two.txt", second}};
    for (const auto& [relative, bytes] : delivered)
        EXPECT_TRUE(fs::is_regular_file(dest / relative) && as_text(read_file(dest / relative)) == bytes) << relative;
    for (const auto& row : jobs(batch)) {
        EXPECT_EQ(row[3], "COMPLETED") << row[1];
        // Looks for ".config/" with the slash right behind the name. The numbered folders contain
        // ".config (2)/" or ".config (3)/" and do not match, so a hit would mean a path inside the
        // user's own folder.
        EXPECT_TRUE(fs::path(row[1]).lexically_relative(dest).string().find(".config/") == std::string::npos) << row[1];
    }
}

TEST_F(DownloadBatch, AFolderThatContainsItselfIsWalkedOnce) {
    // A broken server lists the chosen folder again among its own descendants.
    f.google.add_file(File{.id = "loop", .name = "Bucla", .mime_type = kFolderMime, .parents = {"root", "inner"}});
    f.google.add_file(File{.id = "inner", .name = "Interior", .mime_type = kFolderMime, .parents = {"loop"}});
    const std::string a = drive_file("fa", "a.mov", "loop", 1000);
    const std::string b = drive_file("fb", "b.mov", "inner", 2000);

    // The size count and the download both have to walk this tree, so both could run forever on
    // the loop. The count comes first, while the fake server has recorded no other listing
    // requests.
    auto size = get_cloud_folder_size(*manager, kDrive, "/Bucla", std::string("loop"));
    ASSERT_TRUE(size) << size.error().display();
    EXPECT_EQ(size->file_count, 2u);
    // "Interior" is counted, the chosen folder is not, even though the server lists it again
    // inside "Interior".
    EXPECT_EQ(size->folder_count, 1u);
    EXPECT_EQ(size->total_bytes, 3000u);
    // One request for "loop" and one for "inner". A third would mean that the chosen folder was
    // opened again on its second appearance.
    EXPECT_EQ(f.google.requests_to("/drive/v3/files").size(), 2u) << "one listing per folder";

    const std::string batch = started(kDrive, {{.path = "/Bucla", .id = "loop", .is_dir = true}});
    wait_done(batch);
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    EXPECT_EQ(batch_row(batch)[0][3], "2");
    EXPECT_EQ(as_text(read_file(dest / "Bucla" / "a.mov")), a);
    EXPECT_EQ(as_text(read_file(dest / "Bucla" / "Interior" / "b.mov")), b);
}

// The checks apply to the selection as a whole: one bad item refuses the batch even when others
// are fine. Afterwards there must be no rows, no files and no events, so a refusal leaves no trace
// in the list of transfers.
TEST_F(DownloadBatch, RefusesASelectionBeforeWritingAnything) {
    f.google.add_file(File{.id = "empty", .name = "Gol", .mime_type = kFolderMime, .parents = {"root"}});
    f.google.add_file(File{.id = "camp", .name = "Campanie", .mime_type = kFolderMime, .parents = {"root"}});
    drive_file("fa", "a.mov", "camp", 10);
    struct Case {
        std::string name;
        std::string instance;
        std::vector<CloudDownloadItem> items;
        std::string message;
    };
    // The first case also names an unknown connection but expects the message about an empty
    // selection, which fixes the order: the items are looked at before the connection. In the
    // third case the first item is a good folder, and the missing id of the second still refuses
    // everything.
    const std::vector<Case> cases = {
        {"nothing chosen", "nobody", {}, "Niciun fișier specificat pentru descărcare"},
        {"unknown instance", "nobody", {{.path = "/a"}}, "Instanța cloud 'nobody' nu a fost găsită"},
        {"second item without id",
         kDrive,
         {{.path = "/Campanie", .id = "camp", .is_dir = true}, {.path = "/b.mov"}},
         "Elementul '/b.mov' nu are identificator Drive. Reîncarcă lista și încearcă din nou."},
        {"only empty folders", kDrive, {{.path = "/Gol", .id = "empty", .is_dir = true}},
         "Selecția nu conține fișiere de descărcat."},
        {"malformed folder id", kDrive, {{.path = "/x", .id = "a'b", .is_dir = true}},
         "Identificator Google Drive invalid: 'a'b'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = enqueue(c.instance, c.items);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "runtime error: " + c.message);
    }
    // A folder that is not absolute would be the program's working folder.
    const auto previous = fs::current_path();
    // Relative paths resolve against the working folder. Moving it into the test's own home means
    // that a destination wrongly accepted would create its files there, where the checks below
    // look for them. The setting holds for the whole process and is put back after the loop.
    fs::current_path(f.home.path());
    for (const std::string relative : {"", "Arhiva", "./Dl", "~/Dl"}) {
        const auto result =
            enqueue_cloud_download(test.app, *manager, {kDrive, {{.path = "/Campanie", .id = "camp", .is_dir = true}},
                                                        relative});
        ASSERT_FALSE(result) << relative;
        EXPECT_EQ(result.error().display(),
                  "runtime error: Destinația trebuie să fie o cale absolută: \"" + relative + "\"");
    }
    fs::current_path(previous);
    EXPECT_FALSE(fs::exists(f.home.path() / "Campanie"));
    EXPECT_FALSE(fs::exists(f.home.path() / "Arhiva"));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM transfer_batches"), (SqlRows{{"0"}}));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM transfer_jobs"), (SqlRows{{"0"}}));
    EXPECT_TRUE(test.shell.events().empty());
}

TEST_F(DownloadBatch, PlansPathsAndNamesFromTheSelection) {
    f.google.add_file(File{.id = "camp", .name = "Campanie", .mime_type = kFolderMime, .parents = {"root"}});
    f.google.add_file(File{.id = "sub", .name = "Sub", .mime_type = kFolderMime, .parents = {"camp"}});
    drive_file("fa", "a.mov", "sub", 10);
    const db::CloudInstance drive{kDrive, "Producție", "gdrive", std::nullopt, "", ""};
    struct Case {
        CloudDownloadItem item;
        std::string remote;
        std::string relative;
    };
    // The local path starts at the last part of the chosen path: "/Proiecte/Campanie" gives
    // "Campanie/Sub/a.mov", without "Proiecte". Backslashes count as slashes, and blanks around
    // the path are dropped, a no-break space included. A path that ends in a slash has no last
    // part, and "_" takes its place as the name.
    const std::vector<Case> cases = {
        {{.path = "clip.mov", .id = "x"}, "/clip.mov", "clip.mov"},
        {{.path = "\\Proiecte\\a.mov", .id = "x"}, "/Proiecte/a.mov", "a.mov"},
        {{.path = " \t/Proiecte/b.mov\u00a0", .id = "x"}, "/Proiecte/b.mov", "b.mov"},
        {{.path = "/Proiecte/", .id = "x"}, "/Proiecte/", "_"},
        {{.path = "/Proiecte/Campanie", .id = "camp", .is_dir = true}, "/Proiecte/Campanie/Sub/a.mov",
         "Campanie/Sub/a.mov"},
        {{.path = "/Proiecte/Campanie/", .id = "camp", .is_dir = true}, "/Proiecte/Campanie/Sub/a.mov", "_/Sub/a.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item.path);
        auto planned = plan_download_targets(*manager, drive, {c.item});
        ASSERT_TRUE(planned) << planned.error().display();
        ASSERT_EQ(planned->size(), 1u);
        EXPECT_EQ((*planned)[0].remote_path, c.remote);
        EXPECT_EQ((*planned)[0].relative_path, c.relative);
    }
    // A destination with or without a final slash must give the same path, since that path is
    // stored in the job row and compared as text.
    EXPECT_EQ(join_destination_path("/Volumes/Arhiva/Dl", "clip.mov"), "/Volumes/Arhiva/Dl/clip.mov");
    EXPECT_EQ(join_destination_path("/Volumes/Arhiva/Dl/", "clip.mov"), "/Volumes/Arhiva/Dl/clip.mov");

    // The demonstration provider: a folder's own files first, then its sub-folders, last listed first.
    const fs::path root = f.home.path() / "DemoRoot";
    for (const char* file : {"Proj/z.mov", "Proj/A/a1.mov", "Proj/B/b1.mov", "Proj/B/Deep/d.mov"}) {
        fs::create_directories((root / file).parent_path());
        write_file(root / file, {'1', '2', '3'});
    }
    const db::CloudInstance demo{kDemo, "Demo", "dropbox", root.string(), "", ""};
    auto planned = plan_download_targets(*manager, demo, {{.path = "/Proj", .is_dir = true}});
    ASSERT_TRUE(planned) << planned.error().display();
    std::vector<std::string> order;
    for (const auto& t : *planned) order.push_back(t.relative_path);
    // The order shows a walk with a stack: the folder's own file, then "B", which was pushed last
    // and comes off first, with "Deep" below it, and "A" at the end. Job rows are inserted in this
    // order, so it is also what the user sees.
    EXPECT_EQ(order, (std::vector<std::string>{"Proj/z.mov", "Proj/B/b1.mov", "Proj/B/Deep/d.mov", "Proj/A/a1.mov"}));
    EXPECT_EQ((*planned)[0].size, 3u);
    auto direct = plan_download_targets(*manager, demo, {{.path = "/Proj/z.mov", .id = "x", .size = 99, .hash = "h"}});
    ASSERT_TRUE(direct);
    // For a connection that is not Drive, the size, id and hash sent with a chosen file are
    // dropped: 99 becomes 0. Files found by walking a folder do get a size, from the listing,
    // which is the 3 checked above.
    EXPECT_EQ((*direct)[0].size, 0u);
    EXPECT_FALSE((*direct)[0].drive_file_id);
    EXPECT_FALSE((*direct)[0].listing_hash);
}

TEST_F(DownloadBatch, TheDemoProviderCopiesItsRootOrWritesThePayload) {
    // Without a root folder: the payload text naming the remote path.
    const std::string remote = "/Proiecte_2026/Campanie_Lansare/Master_Color_Grade.mov";
    const std::string batch = started(kDemo, {{.path = remote}});
    wait_done(batch);
    const std::string payload = "SIMULATED_CLOUD_DOWNLOAD_PAYLOAD for " + remote + "\n";
    ASSERT_EQ(payload.size(), 92u);
    EXPECT_EQ(as_text(read_file(dest / "Master_Color_Grade.mov")), payload);
    const std::string xxh = hash_of(fileio::HashAlgorithm::Xxh64, payload);
    const SqlRows rows = jobs(batch);
    // 92 bytes were written, but the last column is 0, because a directly chosen demo file is
    // planned without a size. Progress for such a job cannot be worked out from its file size.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Master_Color_Grade.mov", (dest / "Master_Color_Grade.mov").string(),
                                                 "dropbox:" + remote, "COMPLETED", "NULL", xxh, xxh, "XXH64", "92",
                                                 "0"}));

    // With a root folder: its file byte for byte (larger than one block); ".." never leaves it.
    const fs::path root = f.home.path() / "Root";
    // One byte more than 3 MiB, so the copy has to handle several full blocks and a short last
    // one.
    const std::string clip = as_text(random_bytes(3 * 1024 * 1024 + 1, 3));
    fs::create_directories(root / "Proj");
    write_file(root / "Proj" / "clip.mov", std::vector<char>(clip.begin(), clip.end()));
    write_file(f.home.path() / "secret.txt", {'s'});
    add_instance("demo-root", "Local", "local", root.string());
    // Links never serve a file: not one to a file outside, not a folder link that leads out.
    fs::create_symlink("/etc/passwd", root / "Proj" / "parola");
    fs::create_directory_symlink(f.home.path(), root / "Proj" / "acasa");
    // The first item is a proper file; the other three try to leave the root by "..", by a link to
    // a file and by a folder link on the way. Two of them end in "secret.txt", which is why a
    // numbered copy of that name is looked for as well.
    const std::string copied =
        started("demo-root", {{.path = "/Proj/clip.mov"}, {.path = "/Proj/../../secret.txt"},
                              {.path = "/Proj/parola"}, {.path = "/Proj/acasa/secret.txt"}});
    wait_done(copied);
    EXPECT_EQ(as_text(read_file(dest / "clip.mov")), clip);
    const SqlRows copies = jobs(copied);
    ASSERT_EQ(copies.size(), 4u);
    EXPECT_EQ(copies[0][5], hash_of(fileio::HashAlgorithm::Xxh64, clip));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(copies[i][3], "FAILED");
        EXPECT_TRUE(copies[i][4].starts_with(
            "runtime error: Eroare citire sursă cloud: Calea cerută iese din folderul rădăcină: '"))
            << copies[i][4];
    }
    // The message repeats the path as it was requested, not the place it leads to outside the
    // root.
    EXPECT_EQ(copies[1][4], "runtime error: Eroare citire sursă cloud: Calea cerută iese din folderul rădăcină: "
                            "'/Proj/../../secret.txt'");
    EXPECT_FALSE(fs::exists(dest / "secret.txt"));
    EXPECT_FALSE(fs::exists(dest / "parola"));
    EXPECT_FALSE(fs::exists(dest / "secret (2).txt"));
    EXPECT_EQ(batch_row(copied)[0][2], "PARTIAL");

    // Listed, the root shows none of the links that lead out.
    auto listed = drive::list_mock_directory(root.string(), "/Proj");
    ASSERT_TRUE(listed);
    // The listing applies the same rule as the download: the two links are left out, so a user is
    // not offered entries that would fail when chosen.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "clip.mov");
}

TEST_F(DownloadBatch, TheDemoProviderWalksEachRealFolderOnceAndWritesThroughNoLink) {
    const fs::path root = f.home.path() / "Root";
    fs::create_directories(root / "Proj" / "Sub");
    const std::string a = as_text(random_bytes(2 * 1024 * 1024 + 5, 11));
    const std::string b = as_text(random_bytes(777, 12));
    write_file(root / "Proj" / "a.txt", std::vector<char>(a.begin(), a.end()));
    write_file(root / "Proj" / "Sub" / "b.txt", std::vector<char>(b.begin(), b.end()));
    // A link back up to the chosen folder, one to the root, and one out of the root.
    fs::create_directory_symlink("..", root / "Proj" / "Sub" / "back");
    // An absolute link to the root, beside the relative one to the chosen folder above. A walk
    // that compared link texts and not the real folders would miss that both lead back to places
    // already covered.
    fs::create_directory_symlink(root, root / "Proj" / "Sub" / "top");
    fs::create_directory_symlink(f.home.path(), root / "Proj" / "Sub" / "out");
    add_instance("demo-root", "Local", "local", root.string());

    // The user's link where a download would land, pointing at a file of theirs elsewhere.
    const fs::path victim = f.home.path() / "victim.txt";
    write_file(victim, {'k', 'e', 'e', 'p'});
    fs::create_directories(dest / "Proj");
    // Opening this path for writing would follow the link and overwrite the file behind it. The
    // name has to count as taken, so the download goes to "a (2).txt" while the link and its
    // target stay as they are.
    fs::create_symlink(victim, dest / "Proj" / "a.txt");

    const std::string batch = started("demo-root", {{.path = "/Proj", .is_dir = true}});
    wait_done(batch);
    EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
    std::multiset<std::string> names;
    // Collects relative paths from the whole destination, folders included, so a file brought a
    // second time under another folder would appear as an extra entry.
    for (const auto& entry : fs::recursive_directory_iterator(dest)) names.insert(entry.path().lexically_relative(dest).string());
    // "back" is Proj itself and "top" holds only Proj: neither brings a file a second time.
    EXPECT_EQ(names, (std::multiset<std::string>{"Proj", "Proj/a.txt", "Proj/a (2).txt", "Proj/Sub", "Proj/Sub/b.txt"}))
        << "each real folder is walked once";
    EXPECT_EQ(batch_row(batch)[0][3], "2");
    EXPECT_EQ(as_text(read_file(victim)), "keep");
    EXPECT_TRUE(fs::is_symlink(dest / "Proj" / "a.txt"));
    EXPECT_EQ(as_text(read_file(dest / "Proj" / "a (2).txt")), a);
    EXPECT_EQ(as_text(read_file(dest / "Proj" / "Sub" / "b.txt")), b);
}

TEST_F(DownloadBatch, TheDemoProviderServesOnlyWhatItLists) {
    // A file of a local root that is gone by the time it is fetched fails; the sample tree's
    // placeholder text does not stand in for it.
    const fs::path root = f.home.path() / "Root";
    fs::create_directories(root / "Proj" / "Dir");
    add_instance("demo-root", "Local", "local", root.string());
    // Neither item can be checked when the batch is enqueued, so the batch is accepted and each
    // job fails for itself when it tries to read its source.
    const std::string gone = started("demo-root", {{.path = "/Proj/gone.mov"}, {.path = "/Proj/Dir"}});
    wait_done(gone);
    const SqlRows rows = jobs(gone);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], "FAILED");
    EXPECT_EQ(rows[0][4], "runtime error: Eroare citire sursă cloud: Fișierul nu mai există în folderul rădăcină: "
                          "'/Proj/gone.mov'");
    EXPECT_EQ(rows[1][3], "FAILED") << "a folder is no file to copy";
    EXPECT_FALSE(fs::exists(dest / "gone.mov"));
    EXPECT_FALSE(fs::exists(dest / "Dir"));

    // Without a root, a path the sample tree does not list is no file of it.
    const std::string unknown = started(kDemo, {{.path = "/Nu_exista.mov"}});
    wait_done(unknown);
    EXPECT_EQ(jobs(unknown)[0][4],
              "runtime error: Eroare citire sursă cloud: Fișierul nu există în lista demonstrativă: '/Nu_exista.mov'");
}

// A "gdrive" connection's files come from Drive or not at all: never signed in (its listing
// shows the sample tree, whose entries have no Drive id), or with a key store that cannot be
// read at the moment, nothing is written under the chosen folder.
TEST_F(DownloadBatch, ADriveConnectionWithoutASignInDownloadsNothing) {
    add_instance("cloud-gdrive-sample", "Google Drive (exemplu)", "gdrive", std::nullopt);
    auto listed = list_cloud_directory(*manager, "cloud-gdrive-sample", "/", std::nullopt);
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_FALSE(listed->empty());
    std::vector<CloudDownloadItem> items;
    // Passes the listing back as the user interface would on "select all". The sample entries
    // carry no Drive id, and the refusal names the first of them.
    for (const auto& entry : *listed)
        items.push_back({.path = entry.path, .id = entry.id, .is_dir = entry.is_dir, .size = entry.size,
                         .hash = entry.hash, .mime_type = entry.mime_type});
    const auto refused = enqueue("cloud-gdrive-sample", items);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "runtime error: Elementul '" + items[0].path +
                                             "' nu are identificator Drive. Reîncarcă lista și încearcă din nou.");
    EXPECT_TRUE(sql("SELECT id FROM transfer_batches").empty());

    const std::string bytes = drive_file("f1", "clip.mov", "root", 4096);
    // An item with an id passes the check at enqueue, so this covers the later step: the job has
    // to find the missing sign-in itself and must not fall back to sample content.
    const std::vector<CloudDownloadItem> with_id = {{.path = "/clip.mov", .id = "f1", .size = bytes.size()}};
    const std::string never = started("cloud-gdrive-sample", with_id);
    wait_done(never);
    const SqlRows rows = jobs(never);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3], "FAILED");
    EXPECT_EQ(rows[0][4], "runtime error: Contul Google nu este autentificat. Reconectează instanța cloud.");
    // The algorithm follows from the type of connection and is stored even though the job never
    // received a byte.
    EXPECT_EQ(rows[0][7], "MD5");

    // Makes the key store unreadable for a connection that is signed in. The switch goes back only
    // after wait_done, because the job reads the keys on its own thread, after enqueue has
    // returned.
    f.keys->reachable = false;
    const std::string unreadable = started(kDrive, with_id);
    wait_done(unreadable);
    EXPECT_EQ(jobs(unreadable)[0][3], "FAILED");
    f.keys->reachable = true;

    EXPECT_TRUE(f.google.requests_to("/drive/v3/files/f1").empty());
    // The folder itself may have been created by a batch that then failed; what counts is that
    // nothing lies in it.
    EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest)) << "nothing is written, not even a temporary file";
}

// A shortcut only points at another item: refused before any request, and called what it is.
TEST_F(DownloadBatch, AShortcutIsRefusedAsAShortcutNotAsADocument) {
    f.google.add_file(File{.id = "camp", .name = "Campanie", .mime_type = kFolderMime, .parents = {"root"}});
    f.google.add_file(File{.id = "sc1", .name = "Link la clip", .mime_type = "application/vnd.google-apps.shortcut",
                           .parents = {"camp"}});
    f.google.add_file(File{.id = "doc", .name = "Note", .mime_type = "application/vnd.google-apps.document",
                           .parents = {"camp"}});
    // "sc1" is found by walking the folder, where the server's listing gives its type. "sc2" is
    // chosen directly and does not exist on the fake server, so the type sent with the item is the
    // sole sign that it is a shortcut.
    const std::string batch =
        started(kDrive, {{.path = "/Campanie", .id = "camp", .is_dir = true},
                         {.path = "/Scurtatura", .id = "sc2", .mime_type = "application/vnd.google-apps.shortcut"}});
    wait_done(batch);
    std::map<std::string, std::string> errors;
    for (const auto& row : jobs(batch)) errors[row[0]] = row[4];
    EXPECT_EQ(errors, (std::map<std::string, std::string>{{"Link la clip", kShortcutText},
                                                          {"Note", kGoogleNativeText},
                                                          {"Scurtatura", kShortcutText}}));
    EXPECT_TRUE(f.google.requests_to("/drive/v3/files/sc1").empty());
    EXPECT_TRUE(f.google.requests_to("/drive/v3/files/sc2").empty());
    EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
}

TEST_F(DownloadBatch, AJobRowThatCannotBeWrittenFailsTheBatch) {
    // The trigger lets the first job row in and refuses the second, so the batch fails half way
    // through its own creation, with one row already stored.
    sql_exec(*f.database, "CREATE TRIGGER no_second_job BEFORE INSERT ON transfer_jobs "
                          "WHEN (SELECT COUNT(*) FROM transfer_jobs) >= 1 BEGIN SELECT RAISE(FAIL, 'disk full'); END");
    const auto result = enqueue(kDemo, {{.path = "/a.mov"}, {.path = "/b.mov"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Eroare inserare job: disk full");
    const SqlRows batch = sql("SELECT id, status FROM transfer_batches");
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0][1], "FAILED");
    // The row inserted first must be marked FAILED with the same error. Left as it was, it would
    // stay in the list as a job that nothing will ever run.
    EXPECT_EQ(sql("SELECT status, error_message FROM transfer_jobs"),
              (SqlRows{{"FAILED", "runtime error: Eroare inserare job: disk full"}}));
    EXPECT_FALSE(transfers->registry->lookup_batch(batch[0][0]));
    // Two events for the same batch: one when it was announced and one for its failure. No wait is
    // needed, since all of this happens before enqueue returns.
    EXPECT_EQ(test.payloads("transfer-batch-changed"), (std::vector<Json>{batch[0][0], batch[0][0]}));
}

// Replaces the real job with one that only counts, to see how many run at once. It needs a runtime
// of its own, so that the number of threads is known and is not what limits the jobs.
TEST_F(DownloadBatch, NeverRunsMoreJobsAtOnceThanItsPermits) {
    // A blocking pool wider than any permit count, so only the permits can hold jobs back.
    tarnel::testing::FakeShell shell;
    const auto config = config::build_app_context();
    platform::Settings settings;
    platform::Runtime runtime(2, 12);
    app::App app{shell, config, settings, runtime, {}};

    struct Case {
        std::optional<long> processors;
        std::size_t permits;
    };
    // 16 processors give 6 jobs at once, while 4, 3 and a reported 0 all give 2, so there is a
    // lower and an upper bound.
    for (const Case c : {Case{16, 6}, Case{4, 2}, Case{0, 2}, Case{3, 2}}) {
        SCOPED_TRACE(c.processors.value_or(-1));
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t running = 0, most = 0, started = 0, ended = 0;
        bool gathered = false, too_early = false;
        // Three more items than permits, so some jobs must wait for a permit to come back.
        std::vector<CloudDownloadItem> items(c.permits + 3);
        for (std::size_t i = 0; i < items.size(); ++i) items[i].path = "/f" + std::to_string(i) + ".mov";
        const DownloadJobBody body = [&](const DownloadBatchRun& run, const db::TransferJob&, const DownloadTarget&) {
            std::unique_lock lock(mutex);
            // The index is the order of starting, counted from 0. With 2 permits, the job with
            // index 2 may start once 1 job has ended and the one with index 3 once 2 have; a lower
            // count at that moment means that a permit was given out too soon.
            const std::size_t index = started++;
            most = std::max(most, ++running);
            // The k-th job to start needs a permit that k - P + 1 ended jobs gave back.
            if (index >= c.permits && ended < index - c.permits + 1) too_early = true;
            if (running == c.permits) gathered = true;
            changed.notify_all();
            // The first jobs hold their permits until all of them run, so the limit is reached.
            if (index < c.permits) changed.wait_for(lock, std::chrono::seconds(20), [&] { return gathered; });
            // Runs with the lock held again, since wait_for takes it back before it returns. The
            // two counters therefore change together for any job that looks at them.
            --running;
            ++ended;
            // The status of a batch comes from the progress counters, and with nothing counted it
            // would end as FAILED. A job body put in by a test must therefore report its own
            // success.
            run.progress->completed_files.fetch_add(1);
        };
        auto batch = enqueue_cloud_download(app, *manager, {kDemo, items, dest.string()},
                                            {.online_processors = c.processors, .job = body});
        ASSERT_TRUE(batch);
        // The body refers to counters that live in this pass of the loop, so the batch has to end
        // before they go out of scope.
        wait_done(*batch);
        // Checks both sides: more would break the limit, and fewer would mean that permits lie
        // unused.
        EXPECT_EQ(most, c.permits);
        EXPECT_FALSE(too_early);
        EXPECT_EQ(ended, items.size());
        EXPECT_EQ(batch_row(*batch)[0][2], "COMPLETED");
    }
}

TEST(DownloadBatchStatus, CancelFailsTheBatchElseTheCountsDecide) {
    struct Case {
        bool cancelled;
        std::uint64_t completed, failed;
        db::BatchStatus status;
    };
    // Cancelling wins over the counts: even 5 completed and 0 failed gives Failed. Without a
    // cancel, 3 and 0 is Completed, 2 and 1 is Partial and 0 and 3 is Failed. A batch in which
    // nothing was counted is Failed too and not an empty success.
    for (const Case c : {Case{false, 3, 0, db::BatchStatus::Completed}, Case{false, 2, 1, db::BatchStatus::Partial},
                         Case{false, 0, 3, db::BatchStatus::Failed}, Case{true, 2, 3, db::BatchStatus::Failed},
                         Case{true, 5, 0, db::BatchStatus::Failed}, Case{false, 0, 0, db::BatchStatus::Failed}}) {
        EXPECT_EQ(download_batch_status(c.cancelled, c.completed, c.failed), c.status)
            << c.cancelled << " " << c.completed << " " << c.failed;
    }
}

TEST_F(DownloadBatch, TheCommandReadsItsRequestStrictly) {
    // Calls the command the way the shell does, with the request wrapped in a "request" argument,
    // so the parsing of the JSON is tested together with the command.
    auto call = [&](Json request) {
        const Json args = {{"request", std::move(request)}};
        return commands::cmd_enqueue_cloud_download(test.app, {"enqueue_cloud_download", args, "main"});
    };
    const std::string refused = "invalid args `request` for command `enqueue_cloud_download`: ";
    struct Case {
        Json request;
        std::string refusal;
    };
    // The request and its items may come as objects or as arrays, and the message says what was
    // wrong and what was expected. Too few elements, a negative or fractional size and a null for
    // a boolean are refused, not converted. The last case shows that the fields are checked before
    // the selection: its empty list is not mentioned.
    const std::vector<Case> cases = {
        {Json::array({kDemo, Json::array()}), "invalid length 2, expected struct CloudDownloadRequest with 3 elements"},
        {{{"instanceId", kDemo}, {"items", "x"}, {"localDestination", "/d"}}, "invalid type: string \"x\", expected a sequence"},
        {{{"instanceId", kDemo}, {"items", Json::array({{{"path", "/a"}, {"size", -1}}})}, {"localDestination", "/d"}},
         "invalid type: integer `-1`, expected u64"},
        {{{"instanceId", kDemo}, {"items", Json::array({{{"path", "/a"}, {"size", 1.5}}})}, {"localDestination", "/d"}},
         "invalid type: floating point `1.5`, expected u64"},
        {{{"instanceId", kDemo}, {"items", Json::array({{{"path", "/a"}, {"isDir", nullptr}}})}, {"localDestination", "/d"}},
         "invalid type: null, expected a boolean"},
        {{{"instanceId", kDemo}, {"items", Json::array({Json::array()})}, {"localDestination", "/d"}},
         "invalid length 0, expected struct CloudDownloadItem with 6 elements"},
        {{{"instanceId", kDemo}, {"items", Json::array({{{"id", "x"}}})}, {"localDestination", "/d"}},
         "missing field `path`"},
        {{{"instanceId", kDemo}, {"items", Json::array()}}, "missing field `localDestination`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const auto answer = call(c.request);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), refused + c.refusal);
    }
    // Array forms, with the item's values left off taking their defaults.
    const auto answer = call(Json::array({kDemo, Json::array({Json::array({"/Proiecte/a.mov"})}), dest.string()}));
    // An item given as an array with just a path is accepted, while an empty array was refused
    // above: the path is the one value that cannot be left off.
    ASSERT_TRUE(answer) << answer.error().dump();
    ASSERT_TRUE(answer->is_string());
    EXPECT_TRUE(answer->get<std::string>().starts_with("batch-cloud-"));
    wait_done(answer->get<std::string>());
    // Well formed, so it passes the parser, and the refusal comes from the enqueue step. Its error
    // is a "runtime error" and not "invalid args", which lets a caller tell the two apart.
    EXPECT_EQ(call({{"instanceId", kDemo}, {"items", Json::array()}, {"localDestination", "/d"}}).error(),
              "runtime error: Niciun fișier specificat pentru descărcare");
}

// A Drive file larger than FAT32 holds is refused as a local copy of its size is, before a byte
// is fetched: no hidden partial file, no long download that fails at 4 GiB; the batch's other
// file comes down.
TEST_F(DownloadBatch, ADriveFileLargerThanFat32HoldsIsRefusedBeforeAnythingIsFetched) {
    const fs::path volumes = f.home.path() / "Volumes";
    tarnel::testing::LoopCard drive(tarnel::testing::LoopCard::Format::Fat32, 64 * 1024 * 1024, "FAT", volumes / "FAT");
    // Skips where the image cannot be mounted, because the limits tested here belong to the file
    // system itself and cannot be shown on an ordinary folder.
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    test.settings.volumes_root = volumes.string();
    dest = drive.path() / "Arhiva";
    // 4294967296 + 1000 = 4294968296 bytes, while a FAT32 file can hold at most 4294967295. Both
    // numbers appear in the expected message.
    constexpr std::uint64_t kBig = 4ull * 1024 * 1024 * 1024 + 1000;
    // The listing claims the full size, but the content set below is a single character. The
    // refusal can therefore rest only on the size that Drive states, and the test needs no 4 GiB
    // of data.
    f.google.add_file(File{.id = "big", .name = "big.mov", .size = std::to_string(kBig), .md5 = md5_of("x"),
                           .parents = {"root"}});
    f.google.set_media("big", "x");
    const std::string small = drive_file("small", "small.mov", "root", 1000);
    const std::string batch = started(kDrive, {{.path = "/big.mov", .id = "big", .size = kBig, .hash = md5_of("x")},
                                               {.path = "/small.mov", .id = "small", .size = 1000, .hash = md5_of(small)}});
    wait_done(batch);
    const auto rows = jobs(batch);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], "FAILED");
    EXPECT_EQ(rows[0][4], "runtime error: Fișierul Drive are 4294968296 octeți, iar sistemul de fișiere al "
                          "destinației (FAT32) păstrează cel mult 4294967295 octeți într-un fișier: " +
                              (dest / "big.mov").string() +
                              " nu poate fi descărcat acolo. Alege o destinație formatată exFAT, NTFS sau ext4.");
    EXPECT_EQ(rows[1][3], "COMPLETED") << rows[1][4];
    // No content request at all: the job was refused before it asked, not stopped on the way.
    EXPECT_TRUE(f.google.media_ranges("big").empty()) << "the large file was fetched";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dest)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"small.mov"});
}

// A Drive name that exFAT cannot hold fails its own job with the reason, as a copy's would, and the
// batch's other file comes down.
TEST_F(DownloadBatch, ADriveNameTheDriveRefusesFailsWithTheReasonAsACopysWould) {
    const fs::path volumes = f.home.path() / "Volumes";
    tarnel::testing::LoopCard drive(tarnel::testing::LoopCard::Format::Exfat, 64 * 1024 * 1024, "EXFAT",
                                    volumes / "EXFAT");
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    test.settings.volumes_root = volumes.string();
    dest = drive.path() / "Arhiva";
    // The question mark and the colon are allowed in Drive names and forbidden on exFAT. The names
    // are planned without knowledge of the drive, so the refusal shows up in the job and not at
    // enqueue.
    const std::string refused = drive_file("odd", "q?:x.mov", "root", 1000);
    const std::string fine = drive_file("fine", "x.mov", "root", 1001);
    const std::string batch = started(kDrive, {{.path = "/q?:x.mov", .id = "odd", .size = 1000, .hash = md5_of(refused)},
                                               {.path = "/x.mov", .id = "fine", .size = 1001, .hash = md5_of(fine)}});
    wait_done(batch);
    const auto rows = jobs(batch);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][3], "FAILED");
    // Names the file and the destination folder, so the user can see that the name is the trouble
    // and that another destination would help.
    EXPECT_EQ(rows[0][4], "runtime error: Numele q?:x.mov nu este permis pe unitatea destinației (" + dest.string() +
                              "). Alege altă destinație.");
    EXPECT_EQ(rows[1][3], "COMPLETED") << rows[1][4];
    EXPECT_EQ(as_text(read_file(dest / "x.mov")), fine);
}

// Two Drive files whose names differ only in case are two files on Drive and one name on exFAT:
// in the name itself, by its up-case table ("σ" and "ς" are one letter there, though lower-casing
// keeps them apart), or in a folder's name ("Day" and "DAY" are one folder). Both downloads of one
// batch are in flight at once, so neither can see the other's finished file, and exfat-fuse gives
// the two spellings two inode numbers, so no file lock keeps them apart: each still arrives whole,
// with its own bytes, and neither replaces or mixes with the other.
TEST_F(DownloadBatch, NamesThatDifferInCaseOnlyBothComeDownOntoADriveThatFoldsCase) {
    const fs::path volumes = f.home.path() / "Volumes";
    tarnel::testing::LoopCard drive(tarnel::testing::LoopCard::Format::Exfat, 64 * 1024 * 1024, "EXFAT",
                                    volumes / "EXFAT");
    if (!drive.unavailable().empty()) GTEST_SKIP() << drive.unavailable();
    test.settings.volumes_root = volumes.string();
    struct Pair {
        const char* first;    // a Drive file's name, or "Folder/name" for a file in a Drive folder
        const char* second;
        std::size_t first_size;
        std::size_t second_size;
    };
    // The sizes within a pair differ, so the contents do too and a mix-up of the two would be
    // seen. The third pair joins both difficulties: upper-casing the final "ς" gives the same
    // letter as upper-casing "σ". The last pair is large, so that the two transfers overlap for
    // longer in the shared folder.
    const Pair pairs[] = {
        {"Clip.mov", "CLIP.mov", 700 * 1024 + 1, 500 * 1024 + 7},
        {"σ.mov", "ς.mov", 600 * 1024 + 3, 400 * 1024 + 5},
        {"κος.mov", "ΚΟΣ.mov", 300 * 1024 + 11, 200 * 1024 + 13},
        {"Day/x.mov", "DAY/x.mov", 3'000'000, 2'000'000},
    };
    int n = 0;
    for (const auto& pair : pairs) {
        SCOPED_TRACE(std::string(pair.first) + " / " + pair.second);
        // A new folder for each pair, so the count of two entries at the end is not disturbed by
        // the files of the pairs before.
        dest = drive.path() / ("Arhiva" + std::to_string(++n));
        // By the Drive path each job's row names as its source.
        std::map<std::string, std::string> bytes;
        std::vector<CloudDownloadItem> items;
        for (const auto& [name, size] : {std::pair{std::string(pair.first), pair.first_size},
                                         std::pair{std::string(pair.second), pair.second_size}}) {
            // The number of items so far serves as the index, giving "f1-0" and "f1-1" for the
            // first pair. Ids must not repeat, since the fake server keeps its files from pair to
            // pair.
            const std::string id = "f" + std::to_string(n) + "-" + std::to_string(items.size());
            const auto slash = name.find('/');
            if (slash == std::string::npos) {
                bytes["gdrive:/" + name] = drive_file(id, name, "root", size);
                items.push_back({.path = "/" + name, .id = id, .size = size, .hash = md5_of(bytes["gdrive:/" + name])});
                continue;
            }
            const std::string folder = name.substr(0, slash);
            f.google.add_file(File{.id = id + "d", .name = folder, .mime_type = kFolderMime, .parents = {"root"}});
            bytes["gdrive:/" + name] = drive_file(id, name.substr(slash + 1), id + "d", size);
            // For the last pair the folder is chosen and not the file. Its job still names
            // "gdrive:/Day/x.mov" as the source, which is the key under which the bytes were
            // stored above.
            items.push_back({.path = "/" + folder, .id = id + "d", .is_dir = true});
        }

        f.google.close_media_gate();
        const std::string batch = started(kDrive, items, {.online_processors = 4});
        // Both requests have to be held together. If one download finished first, the other would
        // find its file on disk and the plain check for a taken name would be enough.
        wait_for([&] { return f.google.media_waiting() == 2; }, "both downloads in flight");
        // Two exactly: none is left over to open the gate of the next pair.
        f.google.let_media_through(2);
        wait_done(batch);

        EXPECT_EQ(batch_row(batch)[0][2], "COMPLETED");
        const auto rows = jobs(batch);
        ASSERT_EQ(rows.size(), 2u);
        std::set<std::string> placed;
        for (const auto& row : rows) {
            EXPECT_EQ(row[3], "COMPLETED") << row[0] << ": " << row[4];
            // One of the two gets a number because the drive sees a single name, and its row must
            // show that changed name and not the one from Drive.
            EXPECT_EQ(fs::path(row[1]).filename().string(), row[0]) << "the name the job shows is the name on the drive";
            // Looked up by the source path, because the local names may have been swapped or
            // numbered. This shows that the bytes belong to the Drive file that the row speaks of.
            EXPECT_TRUE(as_text(read_file(row[1])) == bytes.at(row[2])) << row[1] << " does not hold " << row[2];
            EXPECT_EQ(row[5], row[6]);
            placed.insert(fs::relative(row[1], dest).string());
        }
        // One folder on the drive takes both: its listing holds the two files and nothing else.
        const fs::path folder = fs::path(*placed.begin()).has_parent_path()
                                    ? dest / fs::path(*placed.begin()).parent_path()
                                    : dest;
        // Reads the names as the drive itself reports them. A file overwritten through the other
        // spelling would leave one entry, and a forgotten temporary file would make three.
        std::set<std::string> on_drive;
        for (const auto& entry : fs::directory_iterator(folder)) on_drive.insert(entry.path().filename().string());
        EXPECT_EQ(on_drive.size(), 2u) << "a file lost, or a temporary file or a claim left behind";
        for (const auto& local : placed)
            EXPECT_TRUE(on_drive.contains(fs::path(local).filename().string())) << local;
    }
}
