/*
 * Runs the cloud half of a transfer batch against a fake Google server and reads the outcome back
 * from the job rows, the events, the batch counters and the server's own record. Some tests go
 * through start_transfer and wait for it to finish. The others write the rows with
 * CloudBatch::direct and call run_batch_uploads themselves, which lets them choose the permits,
 * raise the cancel flag in mid-upload or put another function in place of the upload. In either
 * form an account needs both its instance row and a sign-in before its uploads can succeed.
 */
#include "transfer/batch_uploads.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "drive/drive_client.hpp"
#include "drive/request_policy.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/mounts.hpp"
#include "fakes/transfer_fixture.hpp"
#include "transfer/transfer_jobs.hpp"

using namespace tarnel;
using namespace std::chrono_literals;
using tarnel::testing::DriveFixture;
using tarnel::testing::random_bytes;
using tarnel::testing::read_file;
using tarnel::testing::SqlRows;
using tarnel::testing::tool_hash;
using tarnel::testing::TransferFixture;
using tarnel::testing::write_file;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
const std::string kInstance = "gd-1";

// A copy engine whose uploads go to the fake Google server, with instance gd-1 signed in.
struct CloudBatch {
    // Declared before t and so destroyed after it: the fake server outlives the transfer manager,
    // whose client points at it.
    DriveFixture drive;
    TransferFixture t;

    CloudBatch() {
        // The manager's client works on the transfer fixture's database but takes the endpoints
        // and services of the Drive fixture, so what the manager uploads arrives at the fake
        // server.
        t.manager->drive = drive::DriveClient::create(t.database, drive.client->endpoints, drive.client->services);
        drive.sign_in(kInstance);
        // The sign-in alone is not enough: jobs name their account by instance id, and this row
        // makes gd-1 known to the database the transfers use.
        EXPECT_TRUE(t.database->insert_cloud_instance({kInstance, "Drive", "gdrive", std::nullopt, "k", "2026-01-01 00:00:00"}));
    }

    // May be called several times in a test, since create_directories accepts a card folder that
    // is already there.
    fs::path source(const std::string& name, std::size_t size) {
        const fs::path path = t.dir() / "card" / name;
        fs::create_directories(path.parent_path());
        write_file(path, random_bytes(size, static_cast<std::uint32_t>(size)));
        return path;
    }
    // Numbers the Drive folders from 1, all in gd-1: a count of 3 gives folder-1, folder-2 and
    // folder-3. With 0 the request has no cloud destination, and the test can add one with another
    // account or path.
    transfer::CreateTransferRequest request(const std::vector<fs::path>& sources, std::vector<std::string> folders,
                                            std::size_t drive_folders) {
        transfer::CreateTransferRequest r;
        for (const auto& s : sources) r.source_paths.push_back(s.string());
        r.destination_directories = std::move(folders);
        for (std::size_t i = 0; i < drive_folders; ++i)
            r.cloud_destinations.push_back({kInstance, "folder-" + std::to_string(i + 1), "/Proiecte/"});
        return r;
    }
    // The cloud jobs of a request, written to the database as start_transfer writes them.
    transfer::BatchUploadsRun direct(const transfer::CreateTransferRequest& r, std::size_t permits) {
        // The batch id is fixed, so a test calls this once for its CloudBatch.
        auto built = transfer::build_transfer_jobs(r, "batch-1", fileio::HashAlgorithm::Xxh64, {});
        EXPECT_TRUE(built);
        db::TransferBatch batch{"batch-1", "b", std::nullopt, db::BatchStatus::InProgress, built->jobs.size(),
                                built->total_bytes, "2026-01-01 00:00:00", std::nullopt};
        EXPECT_TRUE(t.database->insert_batch(batch));
        // Every built job is written and later handed to the run without filtering, so the callers
        // here pass no local folders and get cloud jobs only.
        for (const auto& job : built->jobs) EXPECT_TRUE(t.database->insert_job(job));
        transfer::BatchUploadsRun run;
        // A plain pointer into the fixture: the run must not outlive this CloudBatch.
        run.app = &t.test.app;
        run.db = t.database;
        // The counters, the cancel flag and the control are shared pointers, so a test can keep a
        // copy and read the counters after the run, or raise the flag from a server callback
        // during it.
        run.batch = std::make_shared<jobs::BatchProgress>("batch-1", built->total_bytes, built->jobs.size());
        run.cancel = std::make_shared<jobs::CancelFlag>();
        run.control = std::make_shared<jobs::TransferControl>();
        run.drive = t.manager->drive;
        run.jobs = built->jobs;
        run.permits = permits;
        return run;
    }
    // Counts only events whose whole payload is this job's id, so the events of other jobs in the
    // batch do not add to the number.
    std::size_t job_events(const std::string& job_id) {
        std::size_t n = 0;
        for (const auto& e : t.events("transfer-job-changed")) n += e.payload == Json(job_id);
        return n;
    }
};

}  // namespace

TEST(BatchUploads, ABatchWithALocalAndADriveDestinationCompletesWithBothVerified) {
    CloudBatch c;
    // The three extra bytes make the size 20,971,523, so the last piece does not end on a round
    // boundary.
    const auto clip = c.source("A001.MOV", 20 * kMiB + 3);
    const std::string backup = (c.t.dir() / "backup").string();
    auto started = commands::start_transfer(c.t.test.app, *c.t.manager, c.request({clip}, {backup}, 1));
    ASSERT_TRUE(started) << started.error().display();
    c.t.wait_done(*started);

    // The expected hashes come from command-line tools and not from the program's own hashing, so
    // an error there cannot confirm itself. For xxhsum, -H1 selects XXH64.
    const std::string md5 = tool_hash("md5sum", clip);
    const std::string xxh = tool_hash("xxhsum -H1", clip);
    const std::string size = std::to_string(fs::file_size(clip));
    EXPECT_EQ(c.t.sql("SELECT status, completed_at IS NOT NULL FROM transfer_batches"), (SqlRows{{"COMPLETED", "1"}}));
    // Rows come back in the order they were inserted, the local folder first. The cloud row holds
    // MD5 although the local one holds XXH64, because MD5 is the checksum Drive reports for a
    // file.
    EXPECT_EQ(c.t.sql("SELECT destination_type, destination_path, status, hash_algorithm, source_hash, destination_hash, "
                      "bytes_transferred, error_message FROM transfer_jobs ORDER BY rowid"),
              (SqlRows{{"local", backup + "/A001.MOV", "COMPLETED", "XXH64", xxh, xxh, size, "NULL"},
                       {"cloud", "/Proiecte/A001.MOV", "COMPLETED", "MD5", md5, md5, size, "NULL"}}));
    EXPECT_EQ(read_file(backup + "/A001.MOV"), read_file(clip));
    const auto files = c.drive.google.files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].md5, md5);
    EXPECT_EQ(files[0].parents, std::vector<std::string>{"folder-1"});

    // The upload is announced at its start and at its end.
    const auto cloud_id = c.t.sql("SELECT id FROM transfer_jobs WHERE destination_type = 'cloud'")[0][0];
    EXPECT_GE(c.job_events(cloud_id), 2u);
}

TEST(BatchUploads, StartTransferBuildsTheDriveJobsAfterTheFoldersOfEachSource) {
    CloudBatch c;
    const auto a = c.source("A001.MOV", 1000);
    const auto b = c.source("IMG_0002.JPG", 3000);
    const std::string f1 = (c.t.dir() / "F1").string(), f2 = (c.t.dir() / "F2").string();
    auto r = c.request({a, b}, {f1, f2}, 0);
    // The doubled slash at the end must not reach the stored path: the rows below expect
    // /Proiecte/A001.MOV.
    r.cloud_destinations.push_back({kInstance, " folder-1 ", "/Proiecte//"});
    // Applies to the local copies only; the cloud rows below still say MD5.
    r.hash_algorithm = "SHA256";
    // Blanks around a folder id pass the check and are kept; Drive then refuses the id.
    auto started = commands::start_transfer(c.t.test.app, *c.t.manager, r);
    ASSERT_TRUE(started) << started.error().display();
    c.t.wait_done(*started);
    // Two sources to three destinations make 6 jobs, and (1000 + 3000) x 3 makes 12000 bytes. The
    // four local copies succeed and the two uploads fail, hence PARTIAL.
    EXPECT_EQ(c.t.sql("SELECT total_files, total_bytes, status FROM transfer_batches"), (SqlRows{{"6", "12000", "PARTIAL"}}));
    EXPECT_EQ(c.t.sql("SELECT file_name, destination_type, destination_path, hash_algorithm, cloud_instance_id, "
                      "cloud_folder_id, status FROM transfer_jobs ORDER BY rowid"),
              (SqlRows{{"A001.MOV", "local", f1 + "/A001.MOV", "SHA256", "NULL", "NULL", "COMPLETED"},
                       {"A001.MOV", "local", f2 + "/A001.MOV", "SHA256", "NULL", "NULL", "COMPLETED"},
                       {"A001.MOV", "cloud", "/Proiecte/A001.MOV", "MD5", kInstance, " folder-1 ", "FAILED"},
                       {"IMG_0002.JPG", "local", f1 + "/IMG_0002.JPG", "SHA256", "NULL", "NULL", "COMPLETED"},
                       {"IMG_0002.JPG", "local", f2 + "/IMG_0002.JPG", "SHA256", "NULL", "NULL", "COMPLETED"},
                       {"IMG_0002.JPG", "cloud", "/Proiecte/IMG_0002.JPG", "MD5", kInstance, " folder-1 ", "FAILED"}}));
    // DISTINCT folds both failed uploads into one row, which shows they carry the same message.
    EXPECT_EQ(c.t.sql("SELECT DISTINCT error_message FROM transfer_jobs WHERE destination_type = 'cloud'"),
              (SqlRows{{"runtime error: Identificator Google Drive invalid: ' folder-1 '"}}));
    // The id is refused before anything is sent, so the server has seen no request of any kind.
    EXPECT_TRUE(c.drive.google.requests().empty());
}

TEST(BatchUploads, FailedUploadsCountInTheBatchStatus) {
    CloudBatch c;
    const auto clip = c.source("A001.MOV", kMiB);
    // An instance whose sign-in is gone: its uploads fail, the local copy still completes.
    ASSERT_TRUE(c.t.database->insert_cloud_instance({"gd-2", "Alt cont", "gdrive", std::nullopt, "k", "2026-01-01 00:00:00"}));
    // No generated folders here, so the destination added on the next line is the only cloud one.
    auto r = c.request({clip}, {(c.t.dir() / "backup").string()}, 0);
    r.cloud_destinations.push_back({"gd-2", "folder-9", "/"});
    auto started = commands::start_transfer(c.t.test.app, *c.t.manager, r);
    ASSERT_TRUE(started) << started.error().display();
    c.t.wait_done(*started);
    // A partial batch gets no completion time, unlike the completed batch of the first test.
    EXPECT_EQ(c.t.sql("SELECT status, completed_at FROM transfer_batches"), (SqlRows{{"PARTIAL", "NULL"}}));
    EXPECT_EQ(c.t.sql("SELECT status, error_message FROM transfer_jobs ORDER BY rowid"),
              (SqlRows{{"COMPLETED", "NULL"},
                       {"FAILED", "runtime error: Contul Google nu este autentificat. Reconectează instanța cloud."}}));

    // A job without its folder is first written COPYING, then failed.
    auto run = c.direct(c.request({clip}, {}, 1), 2);
    // Only the job held by the run loses its folder; the row that direct wrote still has one. The
    // failure therefore comes from the job in hand and not from a fresh look at the database.
    run.jobs[0].cloud_folder_id.reset();
    const std::string id = run.jobs[0].id;
    auto batch = run.batch;
    transfer::run_batch_uploads(run);
    EXPECT_EQ(c.t.sql("SELECT status, error_message FROM transfer_jobs WHERE id = '" + id + "'"),
              (SqlRows{{"FAILED", "runtime error: Destinația cloud a jobului este incompletă (lipsește instanța sau folderul)"}}));
    EXPECT_EQ(c.job_events(id), 2u);
    // The counters belong to this run alone, so the failed upload of the first batch is not in
    // them.
    EXPECT_EQ(batch->failed_files.load(), 1u);
}

// Drive's full storage is said in one sentence, and the account's later files are not sent
// to be refused the same way; another account of the batch goes on.
TEST(BatchUploads, AFullDriveFailsTheAccountsRemainingUploadsWithOneSentence) {
    CloudBatch c;
    // A token of its own lets the server's record tell this account's requests from those of gd-1.
    c.drive.sign_in("gd-2", "ya29.other");
    ASSERT_TRUE(c.t.database->insert_cloud_instance({"gd-2", "Alt cont", "gdrive", std::nullopt, "k", "2026-01-01 00:00:00"}));
    const std::vector<fs::path> clips = {c.source("A001.MOV", 1000), c.source("A002.MOV", 2000),
                                         c.source("A003.MOV", 3000)};
    auto r = c.request(clips, {}, 1);
    r.cloud_destinations.push_back({"gd-2", "folder-9", "/"});
    // One refusal is scripted, for the first POST only. After it the server accepts uploads again,
    // so if the run did send another gd-1 file, its row would say COMPLETED and the check below
    // would fail.
    c.drive.google.script(c.drive.google.upload_path(),
                          {{403, R"({"error":{"code":403,"message":"The user's Drive storage quota has been exceeded.",)"
                                 R"("errors":[{"reason":"storageQuotaExceeded","domain":"usageLimits"}]}})",
                            false, "POST"}});
    // With one permit the jobs run one after another, so gd-1's first file takes the refusal
    // before any other upload has started. With more, gd-2 could receive it, or a second gd-1
    // session could already be open.
    auto run = c.direct(r, 1);
    transfer::run_batch_uploads(run);

    const std::string full = std::string("runtime error: ") + drive::kStorageFull;
    EXPECT_EQ(c.t.sql("SELECT cloud_instance_id, status, error_message FROM transfer_jobs ORDER BY rowid"),
              (SqlRows{{kInstance, "FAILED", full}, {"gd-2", "COMPLETED", "NULL"},
                       {kInstance, "FAILED", full}, {"gd-2", "COMPLETED", "NULL"},
                       {kInstance, "FAILED", full}, {"gd-2", "COMPLETED", "NULL"}}));
    std::size_t full_account_sessions = 0;
    // Only POSTs open a session; other methods use the same path. The token ya29.fresh is gd-1's,
    // as gd-2 signed in with ya29.other.
    for (const auto& seen : c.drive.google.requests_to(c.drive.google.upload_path()))
        full_account_sessions += seen.method == "POST" && seen.authorization == "Bearer ya29.fresh";
    EXPECT_EQ(full_account_sessions, 1u) << "one refusal is enough";
}

TEST(BatchUploads, PermitsFollowTheProcessorCount) {
    // The cases fit half the processors, rounded down and kept between 2 and 6: 13 gives 6, 5
    // gives 2, 16 would give 8 but stops at 6, and 1, 0 or a negative count gets 2.
    const std::pair<long, std::size_t> cases[] = {{4, 2}, {16, 6}, {1, 2}, {0, 2}, {-1, 2}, {8, 4}, {13, 6}, {5, 2}};
    for (const auto& [processors, permits] : cases) EXPECT_EQ(transfer::upload_permit_count(processors), permits) << processors;
}

TEST(BatchUploads, NoMoreUploadsRunAtOnceThanThereArePermits) {
    CloudBatch c;
    const auto clip = c.source("A001.MOV", kMiB);
    // Four jobs for two permits, so at least two uploads have to wait for a turn.
    auto run = c.direct(c.request({clip}, {}, 4), 2);
    // Each chunk waits until a second one is in flight, so two always overlap.
    c.drive.google.hold_chunks_until(2, 5s);
    auto batch = run.batch;
    transfer::run_batch_uploads(run);
    // Checked for equality because both sides matter: 1 would mean the uploads ran in turn, 3 or 4
    // that the permits did not hold them back.
    EXPECT_EQ(c.drive.google.max_concurrent_chunks(), 2u);
    EXPECT_EQ(batch->completed_files.load(), 4u);
    EXPECT_EQ(c.drive.google.files().size(), 4u);
}

TEST(BatchUploads, ACancelFailsTheRunningUploadAndEveryWaitingOne) {
    CloudBatch c;
    const auto clip = c.source("A001.MOV", 40 * kMiB);
    // One permit for three jobs: when the cancel comes, the first is uploading and the other two
    // have not had a turn.
    auto run = c.direct(c.request({clip}, {}, 3), 1);
    // The flag is raised from the server's side once 4 MiB have come in, so the cancel always
    // lands while bytes are moving. The lambda keeps its own shared pointer to the flag.
    c.drive.google.on_chunk_bytes(4 * kMiB, [cancel = run.cancel] { cancel->raise(); });
    auto batch = run.batch;
    const auto jobs = run.jobs;
    transfer::run_batch_uploads(run);
    EXPECT_EQ(c.t.sql("SELECT status, error_message FROM transfer_jobs ORDER BY rowid"),
              (SqlRows{{"FAILED", "Anulat de utilizator"}, {"FAILED", "Anulat de utilizator"},
                       {"FAILED", "Anulat de utilizator"}}));
    EXPECT_EQ(batch->failed_files.load(), 3u);
    // What the cut upload had already added to the batch is taken off again.
    EXPECT_EQ(batch->bytes_done.load(), 0u);
    EXPECT_GE(c.job_events(jobs[0].id), 2u);
    EXPECT_EQ(c.job_events(jobs[1].id), 1u) << "a job cancelled before its turn is announced once";
    EXPECT_EQ(c.job_events(jobs[2].id), 1u);
    // The two waiting jobs never reached the server.
    EXPECT_EQ(c.drive.google.sessions_opened(), 1u);
    // The session is deleted (the cut PUT may be recorded after it).
    const auto seen = c.drive.google.requests_to(c.drive.google.upload_path());
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.method == "DELETE"; }), 1);
    EXPECT_TRUE(c.drive.google.files().empty());
}

TEST(BatchUploads, ACancelledUploadTakesItsBytesBackInTheRowAndTheLastEvent) {
    CloudBatch c;
    const auto clip = c.source("A001.MOV", 40 * kMiB);
    auto run = c.direct(c.request({clip}, {}, 1), 1);
    // The second chunk is cut: Drive held 16 MiB of a session that the cancel then drops.
    int crossings = 0;
    // The callback counts its calls: the first, during the first chunk, lets the upload go on, and
    // the second raises the flag. A whole chunk has thus been counted as progress before the
    // cancel, and there is something to take back.
    c.drive.google.on_chunk_bytes(4 * kMiB, [&crossings, cancel = run.cancel] {
        if (++crossings == 2) cancel->raise();
    });
    transfer::run_batch_uploads(run);
    EXPECT_EQ(c.t.sql("SELECT status, bytes_transferred FROM transfer_jobs"), (SqlRows{{"FAILED", "0"}}));
    const auto progress = c.t.events("transfer-progress");
    ASSERT_FALSE(progress.empty());
    // The last event must agree with the row, or a window that follows the events would go on
    // showing bytes Drive no longer holds.
    EXPECT_EQ(progress.back().payload["bytesTransferredInBatch"], 0);
    EXPECT_TRUE(c.drive.google.files().empty());
}

// The first piece of an upload is read from the source before a byte goes up; on a slow card
// that takes long, and the window must already say which file is being uploaded.
TEST(BatchUploads, AnUploadTellsItsFileBeforeItsFirstPieceIsRead) {
    CloudBatch c;
    const auto clip = c.source("A001.MOV", kMiB);
    auto run = c.direct(c.request({clip}, {}, 1), 1);
    std::vector<Json> before_the_first_piece;
    // Stands in for the upload itself and copies the progress events sent up to the moment it is
    // entered. Anything announced later, once data is read or sent, is not among them.
    run.upload = [&](const db::TransferJob&, const jobs::JobProgressReporter&,
                     const jobs::ProgressCallback&) -> Result<drive::UploadResult> {
        for (const auto& e : c.t.events("transfer-progress")) before_the_first_piece.push_back(e.payload);
        return drive::UploadResult{"m", "m", 1};
    };
    transfer::run_batch_uploads(run);
    // Exactly one event has gone out by then, naming the file and the stage with no bytes counted
    // yet.
    ASSERT_EQ(before_the_first_piece.size(), 1u);
    const Json& told = before_the_first_piece.front();
    EXPECT_EQ(told["activeFileName"], "A001.MOV");
    EXPECT_EQ(told["stage"], std::string(jobs::kLabelUploading));
    EXPECT_EQ(told["bytesTransferredInBatch"], 0);
}

TEST(BatchUploads, AnUploadThatDiesIsCountedFailed) {
    CloudBatch c;
    const auto clip = c.source("A001.MOV", kMiB);
    auto run = c.direct(c.request({clip}, {}, 2), 2);
    run.upload = [](const db::TransferJob& job, const jobs::JobProgressReporter&,
                    const jobs::ProgressCallback&) -> Result<drive::UploadResult> {
        // The exception leaves the upload function itself. The run has to catch it, write the row
        // as failed with the text of what(), and let the other job finish.
        if (job.cloud_folder_id == "folder-1") throw std::bad_alloc();
        return drive::UploadResult{"m", "m", 1};
    };
    auto batch = run.batch;
    transfer::run_batch_uploads(run);
    EXPECT_EQ(c.t.sql("SELECT status, error_message FROM transfer_jobs ORDER BY rowid"),
              (SqlRows{{"FAILED", "runtime error: Încărcarea s-a oprit neașteptat: std::bad_alloc"},
                       {"COMPLETED", "NULL"}}));
    EXPECT_EQ(batch->failed_files.load(), 1u);
    EXPECT_EQ(batch->completed_files.load(), 1u);
    // One completed and one failed file make the batch partial.
    EXPECT_EQ(batch->final_status(), db::BatchStatus::Partial);
}
