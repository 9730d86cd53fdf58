// A Drive folder downloaded through the running app: the instance's credentials in a real Secret
// Service, the folder walk and the media downloads against the fake Google server, the files
// on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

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

namespace {

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

// The running app with a signed-in Drive connection to the fake Google server.
struct RunningApp {
    // The order of these members matters: they are destroyed in reverse, so the app ends before
    // its home folder, the Google server and the secret service it was pointed at.
    tarnel::testing::SecretServiceSession session;
    tarnel::testing::FakeGoogle google;
    TempDir home;
    // Empty until start(), because the process needs the addresses of the two services in its
    // environment when it is launched.
    std::optional<QuorvelProcess> q;
    std::string instance;

    // Must run before download_folder(), which uses the process and the instance id set here. A
    // failed ASSERT leaves only this function, so each test checks for a fatal failure right after
    // the call.
    void start() {
        ASSERT_FALSE(session.bus_address().empty()) << session.failure();
        google.accept_access_token("ya29.app");
        q.emplace(home.path(), QuorvelProcess::Options{.env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
                                                                      {"TARNEL_DRIVE_API_BASE", google.base_url()},
                                                                      {"TARNEL_OAUTH_TOKEN_URL", google.token_url()}}});
        ASSERT_TRUE(q->started()) << q->errors();
        const std::string creds = R"({"client_id":"c","client_secret":"s","auth_code":null,"access_token":"ya29.app",)"
                                  R"("refresh_token":null,"expires_at":null})";
        auto saved = q->invoke("save_cloud_instance",
                               {{"config", {{"name", "Producție"}, {"providerType", "gdrive"}, {"credentialsJson", creds}}}});
        ASSERT_EQ(saved.status, 200) << saved.body;
        instance = saved.json()["id"];
    }

    // A Drive file with its MD5; its bytes.
    std::string add_file(const std::string& id, const std::string& name, const std::string& parent, std::size_t size) {
        const auto bytes = tarnel::testing::random_bytes(size, 11);
        const std::string content(bytes.begin(), bytes.end());
        fileio::FileHasher md5(fileio::HashAlgorithm::Md5);
        md5.update(content);
        // Size and MD5 are taken from the very bytes served as media, so the metadata agrees with
        // the download. Finalizing consumes the hasher, hence the move.
        google.add_file(File{.id = id, .name = name, .size = std::to_string(size),
                             .md5 = std::move(md5).finalize_hex(), .parents = {parent}});
        google.set_media(id, content);
        return content;
    }

    // Downloads the Drive folder `id` into `into`; the batch id and its final status.
    std::pair<std::string, std::string> download_folder(const std::string& path, const std::string& id,
                                                        const fs::path& into) {
        auto enqueued = q->invoke("enqueue_cloud_download",
                                  {{"request",
                                    {{"instanceId", instance},
                                     {"items", {{{"path", path}, {"id", id}, {"isDir", true}}}},
                                     {"localDestination", into.string()}}}});
        // EXPECT with an explicit return, since the ASSERT macros return nothing and cannot be
        // used in a function with a result. The caller then gets two empty strings.
        EXPECT_EQ(enqueued.status, 200) << enqueued.body;
        if (enqueued.status != 200) return {};
        const std::string batch = enqueued.json();
        std::string status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& row : q->invoke("get_transfer_batches").json())
                if (row["id"] == batch) status = row["status"];
            // Any state other than IN_PROGRESS ends the wait, including an empty one when the
            // batch is not listed, so it has to be in the list once the request is answered. After
            // 60 seconds the last state seen is returned, and the test's comparison fails on it.
            if (status != "IN_PROGRESS") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {batch, status};
    }
};

// Turns the text kept by add_file() into the type that files are compared and written as.
std::vector<char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(DriveDownload, TheRunningAppDownloadsADriveFolderWithItsSubFolder) {
    RunningApp app;
    // No parent is given: the download names this folder by its id, so it need not be reachable
    // from the root.
    app.google.add_file(File{.id = "camp", .name = "Campanie", .mime_type = kFolderMime});
    app.google.add_file(File{.id = "sub", .name = "Sub", .mime_type = kFolderMime, .parents = {"camp"}});
    // 5 MiB and 3 bytes, 5242883 in all. The odd size leaves a short last piece whatever power of
    // two the data is read in.
    const std::string a = app.add_file("f1", "A001.MOV", "camp", 5 * 1024 * 1024 + 3);
    const std::string b = app.add_file("f2", "A002.MOV", "sub", 123457);
    app.start();
    // Without this the test would go on with a process that is not running or an instance that was
    // not saved.
    if (::testing::Test::HasFatalFailure()) return;

    const fs::path target = app.home.path() / "Arhiva";
    const auto [batch, status] = app.download_folder("/Campanie", "camp", target);
    EXPECT_TRUE(batch.starts_with("batch-cloud-"));
    EXPECT_EQ(status, "COMPLETED");
    const auto jobs = app.q->invoke("get_transfer_jobs", {{"batchId", batch}}).json();
    // One job for each file, at either depth; the two folders get none.
    ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
    for (const auto& job : jobs) {
        EXPECT_EQ(job["status"], "COMPLETED") << job.dump();
        EXPECT_EQ(job["sourceHash"], job["destinationHash"]) << job.dump();
    }
    // The downloaded folder is recreated by name under the target, with Sub inside it, instead of
    // its contents being poured straight into the target.
    EXPECT_EQ(tarnel::testing::read_file(target / "Campanie" / "A001.MOV"), bytes_of(a));
    EXPECT_EQ(tarnel::testing::read_file(target / "Campanie" / "Sub" / "A002.MOV"), bytes_of(b));
    // The batch has already completed, so there is nothing left to cancel and the answer must be
    // false.
    EXPECT_FALSE(app.q->invoke("cancel_transfer", {{"id", batch}}).json().get<bool>());
}

// A shared Drive folder ".config" with autostart/update-helper.desktop, downloaded into the home
// folder: nothing comes into the user's own ~/.config, the files go beside it.
TEST(DriveDownload, TheRunningAppPutsNothingIntoTheUsersOwnHiddenFolder) {
    RunningApp app;
    app.google.add_file(File{.id = "cfg", .name = ".config", .mime_type = kFolderMime});
    app.google.add_file(File{.id = "auto", .name = "autostart", .mime_type = kFolderMime, .parents = {"cfg"}});
    const std::string helper = app.add_file("helper", "update-helper.desktop", "auto", 2048);
    app.start();
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path home = app.home.path();
    // Made on disk before the download, so that the Drive folder's name and its sub-folder's name
    // both collide with existing ones.
    fs::create_directories(home / ".config" / "autostart");
    tarnel::testing::write_file(home / ".config" / "autostart" / "mine.desktop", bytes_of("mine"));
    const auto names_in = [](const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    };
    // Taken after the app has started, so anything it put there by itself belongs to the starting
    // state and is not blamed on the download.
    const auto settings = names_in(home / ".config");

    // The destination is the home folder itself, which makes the natural place for the download
    // the user's own .config.
    const auto [batch, status] = app.download_folder("/.config", "cfg", home);
    EXPECT_EQ(status, "COMPLETED");
    EXPECT_EQ(names_in(home / ".config"), settings);
    // Checked apart from the line above, which sees only the top level and would miss a file
    // merged into the existing autostart.
    EXPECT_EQ(names_in(home / ".config" / "autostart"), std::set<std::string>{"mine.desktop"});
    // Only the colliding top folder gets the number. Below it the names stay as they are on Drive,
    // because the new folder starts out empty.
    EXPECT_EQ(tarnel::testing::read_file(home / ".config (2)" / "autostart" / "update-helper.desktop"), bytes_of(helper));
    const auto jobs = app.q->invoke("get_transfer_jobs", {{"batchId", batch}}).json();
    ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
    // The job has to record the renamed path where the file really is, not the one that was first
    // asked for.
    EXPECT_EQ(jobs[0]["destinationPath"], (home / ".config (2)" / "autostart" / "update-helper.desktop").string());
}
