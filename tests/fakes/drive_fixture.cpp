/*
 * Builds a Drive client against a fake server and signs test instances in. The constructor opens
 * and migrates the database before the client receives it. Both sign-in helpers go through
 * store_credentials, which writes the record and makes the fake server accept its access token.
 */
#include "fakes/drive_fixture.hpp"

#include <gtest/gtest.h>

namespace tarnel::testing {

DriveFixture::DriveFixture() {
    // home is the first member, so the temporary HOME is set up before the database path is asked
    // for.
    auto opened = db::Database::open(db::database_path());
    if (!opened) ADD_FAILURE() << opened.error().display();
    database = *opened;
    if (!database->migrate()) ADD_FAILURE() << "migration";
    drive::GoogleEndpoints endpoints{
        .api_base = google.base_url(),
        .token_url = google.token_url(),
        .default_client_id = "default-client.apps.example",
        .default_client_secret = "default-secret",
        .console_url = "https://console.developers.google.com/apis/api/drive.googleapis.com/overview?project=42",
    };
    client = drive::DriveClient::create(database, endpoints, {keys, clock, sleeper});
}

void DriveFixture::store_credentials(const std::string& instance_id,
                                     const drive::StoredGoogleCredentials& record) {
    auto text = drive::serialize_stored_credentials(record);
    // A failed ASSERT_TRUE returns from this helper only; the calling test goes on, and the server
    // does not learn the token.
    ASSERT_TRUE(text);
    ASSERT_TRUE(drive::write_stored_credentials(credentials(), instance_id, *text, "test"));
    if (record.access_token) google.accept_access_token(*record.access_token);
}

void DriveFixture::sign_in(const std::string& instance_id, const std::string& token) {
    store_credentials(instance_id, {.client_id = "c", .client_secret = "s", .access_token = token});
}

void DriveFixture::sign_in_with_held_refresh(const std::string& instance_id) {
    // The server accepts "ya29.old" too, so it is expires_at, not a refusal, that marks the token
    // as spent.
    store_credentials(instance_id, {.client_id = "c", .client_secret = "s", .auth_code = "code",
                                    .access_token = "ya29.old", .refresh_token = "refresh-1", .expires_at = 1});
    google.add_refresh_token("refresh-1");
    // 600 s outlasts the 300 s hold.
    client->endpoints.token_timeout = std::chrono::seconds(600);
    google.hold_tokens(std::chrono::seconds(300));
}

std::int64_t DriveFixture::now_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
}

}  // namespace tarnel::testing
