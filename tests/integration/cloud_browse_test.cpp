// Browsing Drive through the running app, as the cloud explorer and the folder picker do: the
// account's credentials in a real Secret Service, Drive played by the fake Google server.
#include <gtest/gtest.h>

#include "fakes/fake_google.hpp"
#include "fakes/fake_image_host.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/secret_service_session.hpp"

using namespace tarnel;
using tarnel::testing::FakeImageHost;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;

// The calls build on each other: the id from saving the account feeds each later call, the clip
// read from the folder listing supplies the thumbnail address, and the created folder changes what
// the picker lists.
TEST(CloudBrowse, TheRunningAppListsTotalsCreatesAndFetchesThumbnails) {
    // Declared before the process, so it is destroyed after it: the app is started with this
    // session's bus address and needs it for as long as it runs.
    tarnel::testing::SecretServiceSession session;
    ASSERT_FALSE(session.bus_address().empty()) << session.failure();
    tarnel::testing::FakeGoogle google;
    // Has to be the same token as in the credentials below. They carry no refresh token, so the
    // app has no other way to sign in.
    google.accept_access_token("ya29.app");
    FakeImageHost images(FakeImageHost::Scheme::Http);
    images.serve("/t.jpg", {.content_type = "image/jpeg", .body = "jpg"});
    const std::string folder_mime = "application/vnd.google-apps.folder";
    // The tree is root / Proiect / (A001.MOV of 1000 bytes, Sub / sunet.wav of 24 bytes). The
    // sizes are strings, and the totals further down are worked out from them.
    google.add_file({.id = "proj", .name = "Proiect", .mime_type = folder_mime, .parents = {"root"}});
    // The host name in this address has to match the one in TARNEL_THUMBNAIL_HOSTS below for the
    // picture to count as coming from an allowed host.
    google.add_file({.id = "clip", .name = "A001.MOV", .mime_type = "video/quicktime", .size = "1000",
                     .md5 = "abc", .thumbnail_link = images.url("/t.jpg", "localhost"), .parents = {"proj"}});
    google.add_file({.id = "sub", .name = "Sub", .mime_type = folder_mime, .parents = {"proj"}});
    google.add_file({.id = "wav", .name = "sunet.wav", .size = "24", .parents = {"sub"}});

    TempDir home;
    QuorvelProcess q(home.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
                                           {"TARNEL_DRIVE_API_BASE", google.base_url()},
                                           {"TARNEL_OAUTH_TOKEN_URL", google.token_url()},
                                           {"TARNEL_THUMBNAIL_HOSTS", "localhost"}}});
    ASSERT_TRUE(q.started()) << q.errors();
    // Two adjacent raw strings joined into one JSON text. It travels as a string inside the
    // config, not as a nested object.
    const std::string creds = R"({"client_id":"c","client_secret":"s","auth_code":null,"access_token":"ya29.app",)"
                              R"("refresh_token":null,"expires_at":null})";
    auto saved = q.invoke("save_cloud_instance",
                          {{"config", {{"name", "Drive"}, {"providerType", "gdrive"}, {"credentialsJson", creds}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string instance = saved.json()["id"];

    auto root = q.invoke("list_cloud_directory", {{"instanceId", instance}, {"remotePath", "/"}});
    ASSERT_EQ(root.status, 200) << root.body;
    // Only Proiect has root as its parent. What lies deeper must not show up here.
    ASSERT_EQ(root.json().size(), 1u);
    auto inside = q.invoke("list_cloud_directory",
                           {{"instanceId", instance}, {"remotePath", "/Proiect"}, {"rootMode", "my-drive"}});
    ASSERT_EQ(inside.status, 200) << inside.body;
    ASSERT_EQ(inside.json().size(), 2u);
    // Sub is expected first, although the clip was added earlier and its name sorts before it:
    // folders come ahead of files. An assertion on the size guards this index.
    const Json clip = inside.json()[1];
    EXPECT_EQ(clip["path"], "/Proiect/A001.MOV");
    EXPECT_EQ(clip["hash"], "abc");

    auto totals = q.invoke("get_cloud_folder_size", {{"instanceId", instance}, {"remotePath", "/Proiect"}});
    ASSERT_EQ(totals.status, 200) << totals.body;
    // 1000 + 24 = 1024 bytes over two files, so the count goes down into Sub. The single folder is
    // Sub; Proiect itself is not counted. The raw body is compared, which fixes the order of the
    // keys too.
    EXPECT_EQ(totals.body, R"({"totalBytes":1024,"fileCount":2,"folderCount":1})");

    // The blanks around the name are there to be trimmed; the answer must carry the bare name.
    auto made = q.invoke("create_cloud_folder", {{"instanceId", instance}, {"parentId", "proj"}, {"name", " Nou "}});
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json()["name"], "Nou");
    auto picked = q.invoke("list_cloud_folders", {{"instanceId", instance}, {"parentId", "proj"}});
    ASSERT_EQ(picked.status, 200) << picked.body;
    // Sub and the new Nou. The clip has the same parent but is left out, because the picker lists
    // folders only.
    EXPECT_EQ(picked.json().size(), 2u);

    // Over plain http the token stays home, even for an allowed host.
    auto thumb = q.invoke("get_cloud_thumbnail", {{"instanceId", instance}, {"thumbnailUrl", clip["thumbnailUrl"]}});
    ASSERT_EQ(thumb.status, 200) << thumb.body;
    // The three bytes "jpg" are anBn in base64, and the type in front is the one the image server
    // sent.
    EXPECT_EQ(thumb.json(), "data:image/jpeg;base64,anBn");
    // Fatal on a mismatch, since the next line indexes the first request.
    ASSERT_EQ(images.requests().size(), 1u);
    EXPECT_EQ(images.requests()[0].authorization, "");

    // No listing above returned this path, so the app has no folder to match it with and asks the
    // user to go back to the root.
    auto refused = q.invoke("list_cloud_directory", {{"instanceId", instance}, {"remotePath", "/Altceva"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(),
              "runtime error: Folderul '/Altceva' nu mai este în cache. Revino la rădăcină și reîncarcă.");
}

TEST(CloudBrowse, AnAccountWhoseSignInIsGoneIsToldSoInsteadOfSampleFiles) {
    tarnel::testing::SecretServiceSession session;
    ASSERT_FALSE(session.bus_address().empty()) << session.failure();
    tarnel::testing::FakeGoogle google;   // knows no refresh token: every one is refused
    TempDir home;
    QuorvelProcess q(home.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
                                           {"TARNEL_DRIVE_API_BASE", google.base_url()},
                                           {"TARNEL_OAUTH_TOKEN_URL", google.token_url()}}});
    ASSERT_TRUE(q.started()) << q.errors();
    // The fake was never told to accept this access token, and expires_at is 1, so the app has to
    // try the refresh token, which is refused.
    const std::string creds = R"({"client_id":"c","client_secret":"s","auth_code":null,"access_token":"ya29.old",)"
                              R"("refresh_token":"1//revoked","expires_at":1})";
    auto saved = q.invoke("save_cloud_instance",
                          {{"config", {{"name", "Drive"}, {"providerType", "gdrive"}, {"credentialsJson", creds}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string instance = saved.json()["id"];

    const Json lost = "runtime error: Contul Google nu este autentificat. Reconectează instanța cloud.";
    // The second path was never listed either, yet it must get the sign-in message and not the one
    // about the cache: the lost sign-in is reported first.
    const std::pair<std::string, Json> calls[] = {
        {"list_cloud_directory", {{"instanceId", instance}, {"remotePath", "/"}}},
        {"list_cloud_directory", {{"instanceId", instance}, {"remotePath", "/Proiecte_2026"}}},
        {"get_cloud_folder_size", {{"instanceId", instance}, {"remotePath", "/"}}},
        {"list_cloud_folders", {{"instanceId", instance}, {"parentId", "root"}}},
    };
    for (const auto& [command, args] : calls) {
        auto answer = q.invoke(command, args);
        // Not fatal, so one wrong command does not hide the results of the others; the command
        // name tells them apart.
        EXPECT_EQ(answer.status, 400) << command << ": " << answer.body;
        EXPECT_EQ(answer.json(), lost) << command;
    }
    // Together these show where it stopped: a refresh was attempted, and no file request was sent
    // to Drive without a valid sign-in.
    EXPECT_FALSE(google.requests_to("/token").empty());
    EXPECT_TRUE(google.requests_to("/drive/v3/files").empty());
}
