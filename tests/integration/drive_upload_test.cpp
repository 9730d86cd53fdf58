// A copy batch to a local folder and a Drive folder, through the running app: the instance's
// credentials in a real Secret Service, the uploads against the fake Google server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_google.hpp"
#include "fakes/mounts.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/secret_service_session.hpp"

using namespace tarnel;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;
using ChunkFault = tarnel::testing::FakeGoogle::ChunkFault;
namespace fs = std::filesystem;

namespace {

// The running app with one signed-in Drive instance, copying one clip of 18 MiB and a few bytes
// (two chunks) to a local folder and to a Drive folder.
struct CopyToDrive {
    tarnel::testing::SecretServiceSession session;
    tarnel::testing::FakeGoogle google;
    TempDir home;
    std::unique_ptr<QuorvelProcess> q;
    fs::path clip = home.path() / "card" / "A001.MOV";
    fs::path backup = home.path() / "backup";

    // The batch's final status and its jobs.
    std::pair<std::string, Json> run() {
        if (session.bus_address().empty()) {
            ADD_FAILURE() << session.failure();
            return {};
        }
        google.accept_access_token("ya29.app");
        q = std::make_unique<QuorvelProcess>(home.path(),
                                             QuorvelProcess::Options{
                                                 .env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
                                                         {"TARNEL_DRIVE_API_BASE", google.base_url()},
                                                         {"TARNEL_OAUTH_TOKEN_URL", google.token_url()}}});
        if (!q->started()) {
            ADD_FAILURE() << q->errors();
            return {};
        }
        const std::string creds = R"({"client_id":"c","client_secret":"s","auth_code":null,"access_token":"ya29.app",)"
                                  R"("refresh_token":null,"expires_at":null})";
        auto saved = q->invoke("save_cloud_instance", {{"config", {{"name", "Producție"},
                                                                   {"providerType", "gdrive"},
                                                                   {"credentialsJson", creds}}}});
        EXPECT_EQ(saved.status, 200) << saved.body;
        const std::string instance = saved.json()["id"];

        fs::create_directories(clip.parent_path());
        tarnel::testing::write_file(clip, tarnel::testing::random_bytes(18 * 1024 * 1024 + 11, 7));
        auto started = q->invoke(
            "start_transfer",
            {{"request", {{"sourcePaths", {clip.string()}},
                          {"destinationDirectories", {backup.string()}},
                          {"cloudDestinations",
                           {{{"instanceId", instance}, {"folderId", "folder-1"}, {"displayPath", "/Proiecte"}}}}}}});
        EXPECT_EQ(started.status, 200) << started.body;
        const std::string batch = started.json();

        std::string status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto batches = q->invoke("get_transfer_batches").json();
            if (batches.is_array() && !batches.empty()) status = batches[0]["status"];
            if (status != "IN_PROGRESS") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {status, q->invoke("get_transfer_jobs", {{"batchId", batch}}).json()};
    }

    // Both copies completed, each verified, and Drive holds the clip once, byte for byte.
    void expect_both_copies_exact(const std::pair<std::string, Json>& outcome) {
        const auto& [status, jobs] = outcome;
        EXPECT_EQ(status, "COMPLETED");
        const std::string md5 = tarnel::testing::tool_hash("md5sum", clip);
        ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
        for (const auto& job : jobs) {
            EXPECT_EQ(job["status"], "COMPLETED") << job.dump();
            EXPECT_EQ(job["sourceHash"], job["destinationHash"]) << job.dump();
            if (job["destinationType"] == "cloud") {
                EXPECT_EQ(job["sourceHash"], md5);
            }
        }
        const auto files = google.files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].md5, md5);
        EXPECT_EQ(files[0].name, "A001.MOV");
        EXPECT_EQ(tarnel::testing::read_file(backup / "A001.MOV"), tarnel::testing::read_file(clip));
    }
};

}  // namespace

TEST(DriveUpload, TheRunningAppUploadsACopyBatchToDriveAndVerifiesIt) {
    CopyToDrive copy;
    copy.expect_both_copies_exact(copy.run());
}

// Drive refuses the second chunk once: the upload asks its session how far it got and goes on in
// it, instead of failing the job and sending the whole file again.
TEST(DriveUpload, OneChunkRefusedWithA401StillEndsCompletedWithOneExactFile) {
    CopyToDrive copy;
    copy.google.script_chunks(
        {ChunkFault{}, ChunkFault{.status = 401, .body = R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})"}});
    copy.expect_both_copies_exact(copy.run());
    EXPECT_EQ(copy.google.sessions_opened(), 1u);
    std::size_t queries = 0;
    for (const auto& seen : copy.google.requests_to(copy.google.upload_path()))
        queries += seen.method == "PUT" && seen.content_range.starts_with("bytes */");
    EXPECT_EQ(queries, 1u);
}
