// A Drive folder downloaded through the running app: the instance's credentials in a real Secret
// Service, the folder walk and the media downloads against the fake Google server, the files
// on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes/fake_google.hpp"
#include "fakes/mounts.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/secret_service_session.hpp"
#include "fileio/hasher.hpp"

using namespace tarnel;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;
using File = tarnel::testing::FakeGoogle::File;
namespace fs = std::filesystem;

TEST(DriveDownload, TheRunningAppDownloadsADriveFolderWithItsSubFolder) {
    tarnel::testing::SecretServiceSession session;
    ASSERT_FALSE(session.bus_address().empty()) << session.failure();
    tarnel::testing::FakeGoogle google;
    google.accept_access_token("ya29.app");
    std::map<std::string, std::string> served;
    google.add_file(File{.id = "camp", .name = "Campanie", .mime_type = "application/vnd.google-apps.folder"});
    google.add_file(File{.id = "sub", .name = "Sub", .mime_type = "application/vnd.google-apps.folder",
                         .parents = {"camp"}});
    for (const auto& [id, name, parent, size] : {std::tuple{"f1", "A001.MOV", "camp", 5 * 1024 * 1024 + 3},
                                                 std::tuple{"f2", "A002.MOV", "sub", 123457}}) {
        const auto bytes = tarnel::testing::random_bytes(static_cast<std::size_t>(size), 11);
        const std::string content(bytes.begin(), bytes.end());
        fileio::FileHasher md5(fileio::HashAlgorithm::Md5);
        md5.update(content);
        google.add_file(File{.id = id, .name = name, .size = std::to_string(size),
                             .md5 = std::move(md5).finalize_hex(), .parents = {parent}});
        google.set_media(id, content);
        served[name] = content;
    }

    TempDir home;
    QuorvelProcess q(home.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
                                           {"TARNEL_DRIVE_API_BASE", google.base_url()},
                                           {"TARNEL_OAUTH_TOKEN_URL", google.token_url()}}});
    ASSERT_TRUE(q.started()) << q.errors();
    const std::string creds = R"({"client_id":"c","client_secret":"s","auth_code":null,"access_token":"ya29.app",)"
                              R"("refresh_token":null,"expires_at":null})";
    auto saved = q.invoke("save_cloud_instance",
                          {{"config", {{"name", "Producție"}, {"providerType", "gdrive"}, {"credentialsJson", creds}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string instance = saved.json()["id"];

    const fs::path target = home.path() / "Arhiva";
    auto enqueued = q.invoke(
        "enqueue_cloud_download",
        {{"request",
          {{"instanceId", instance},
           {"items", {{{"path", "/Campanie"}, {"id", "camp"}, {"isDir", true}}}},
           {"localDestination", target.string()}}}});
    ASSERT_EQ(enqueued.status, 200) << enqueued.body;
    const std::string batch = enqueued.json();
    EXPECT_TRUE(batch.starts_with("batch-cloud-"));

    std::string status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& row : q.invoke("get_transfer_batches").json())
            if (row["id"] == batch) status = row["status"];
        if (status != "IN_PROGRESS") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, "COMPLETED");
    const auto jobs = q.invoke("get_transfer_jobs", {{"batchId", batch}}).json();
    ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
    for (const auto& job : jobs) {
        EXPECT_EQ(job["status"], "COMPLETED") << job.dump();
        EXPECT_EQ(job["sourceHash"], job["destinationHash"]) << job.dump();
    }
    EXPECT_EQ(tarnel::testing::read_file(target / "Campanie" / "A001.MOV"),
              std::vector<char>(served["A001.MOV"].begin(), served["A001.MOV"].end()));
    EXPECT_EQ(tarnel::testing::read_file(target / "Campanie" / "Sub" / "A002.MOV"),
              std::vector<char>(served["A002.MOV"].begin(), served["A002.MOV"].end()));
    EXPECT_FALSE(q.invoke("cancel_transfer", {{"id", batch}}).json().get<bool>());
}
