// Credentials against a real Secret Service (gnome-keyring in a private D-Bus session).
#include <gtest/gtest.h>

#include "fakes/secret_service_session.hpp"
#include "platform/key_store.hpp"

using namespace tarnel;

namespace {

// Checks that credentials live in the session's keyring and not in the app's database, by looking
// at the same data from two sides. Some tests call the key store and the drive functions in this
// process; others drive the real program over its commands and then read the keyring or the SQLite
// file directly. The fixture's session joins the two: SetUp points this process at its bus, while
// a spawned program must be given the same address in its environment. One test leaves the fixture
// out to see what a save does with no bus to reach.
class SecretService : public ::testing::Test {
protected:
    tarnel::testing::SecretServiceSession session;
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs its
        // keyring calls without the private bus.
        ASSERT_FALSE(session.bus_address().empty()) << session.failure();
        session.use_in_this_process();
    }
};

}  // namespace

TEST_F(SecretService, StoresReplacesReadsAndRemovesASecret) {
    auto keys = platform::secret_service_key_store();
    // Two layers: the outer result says whether the lookup worked, the inner optional whether a
    // secret was there. An absent key is a successful read holding nullopt.
    EXPECT_EQ(keys->read("cloud_creds:cloud-x").value(), std::nullopt);
    ASSERT_TRUE(keys->store("cloud_creds:cloud-x", "keychain://tarnel/gdrive/cloud-x", "first"));
    // The same key again must replace the value, and the non-ASCII letter must come back byte for
    // byte.
    ASSERT_TRUE(keys->store("cloud_creds:cloud-x", "keychain://tarnel/gdrive/cloud-x", "second ă"));
    ASSERT_TRUE(keys->store("cloud_creds:cloud-y", "keychain://tarnel/gdrive/cloud-y", "other"));
    EXPECT_EQ(keys->read("cloud_creds:cloud-x").value(), "second ă");
    ASSERT_TRUE(keys->remove("cloud_creds:cloud-x"));
    EXPECT_EQ(keys->read("cloud_creds:cloud-x").value(), std::nullopt);
    EXPECT_TRUE(keys->remove("cloud_creds:cloud-x"));   // already gone: no failure
    EXPECT_EQ(keys->read("cloud_creds:cloud-y").value(), "other");
}

#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "db/database.hpp"

#include "drive/credentials.hpp"
#include "drive/tokens.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/quorvel_process.hpp"

using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;

namespace {

// Returns the first column of each row as text, through its own read-only connection. A file that
// can't be opened or a statement that can't be prepared gives an empty vector, just as a query
// with no rows does.
std::vector<std::string> column(const std::filesystem::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    // Finalize comes before close, since sqlite3_close refuses while a statement is open. After a
    // failed prepare the pointer is null and finalize does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

}  // namespace

TEST_F(SecretService, CloudInstancesKeepTheirCredentialsInTheKeyring) {
    TempDir home;
    QuorvelProcess q(home.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}}});
    ASSERT_TRUE(q.started()) << q.errors();

    auto first = q.invoke("get_cloud_instances");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json().size(), 2u);
    // A fresh home already lists two instances; asking again must not add more.
    EXPECT_EQ(q.invoke("get_cloud_instances").json().size(), 2u);

    const std::string creds = R"({"client_id":"","client_secret":"","auth_code":null,"access_token":"ya29.x",)"
                              R"("refresh_token":"1//r","expires_at":null})";
    auto saved = q.invoke("save_cloud_instance",
                          {{"config", {{"name", "Producție"}, {"providerType", "gdrive"}, {"credentialsJson", creds}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string id = saved.json()["id"];
    auto keys = platform::secret_service_key_store();
    // Compared as text, so the keyring must hold the JSON exactly as it was sent, not parsed and
    // written out again.
    EXPECT_EQ(keys->read("cloud_creds:" + id).value(), creds);

    const auto db_file = home.path() / "Library/Application Support/com.quorvel.tarnel/app_data.db";
    EXPECT_EQ(column(db_file, "SELECT id FROM cloud_instances WHERE id = '" + id + "'").size(), 1u);
    // Credentials left in this table would show up as a value other than "true".
    for (const auto& value : column(db_file, "SELECT value FROM app_metadata")) EXPECT_EQ(value, "true");

    auto deleted = q.invoke("delete_cloud_instance", {{"id", id}});
    EXPECT_EQ(deleted.body, "true");
    EXPECT_EQ(keys->read("cloud_creds:" + id).value(), std::nullopt);
    // A second delete finds nothing and answers false, where the first answered true.
    EXPECT_EQ(q.invoke("delete_cloud_instance", {{"id", id}}).body, "false");
    EXPECT_EQ(q.invoke("get_cloud_instances").json().size(), 2u);
}

TEST_F(SecretService, RefreshedTokensGoBackIntoTheKeyring) {
    tarnel::testing::DriveFixture f;
    auto client = drive::DriveClient::create(f.database, f.client->endpoints,
                                                     {platform::secret_service_key_store(), f.clock, f.sleeper});
    const drive::CredentialStore store{f.database, platform::secret_service_key_store()};
    // Left in the database by an earlier release: moved into the keyring at its first read.
    ASSERT_TRUE(f.database->set_metadata("cloud_creds:cloud-old",
                                         R"({"client_id":"c","client_secret":"s","refresh_token":"r1","expires_at":0})"));
    // The old record has no access token and an expiry of 0, so a token can only come from
    // refreshing with r1. The fake must know r1 before the client asks.
    f.google.add_refresh_token("r1");
    auto token = drive::require_access_token(*client, "cloud-old");
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_EQ(f.database->get_metadata("cloud_creds:cloud-old").value(), std::nullopt);
    auto kept = platform::secret_service_key_store()->read("cloud_creds:cloud-old");
    ASSERT_TRUE(kept && *kept);
    auto record = drive::parse_stored_credentials(**kept);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->access_token, *token);
    EXPECT_EQ(record->refresh_token, "r1");
    ASSERT_TRUE(drive::delete_stored_credentials(store, "cloud-old"));
}

TEST(NoSecretService, SavingCredentialsFailsAndKeepsNothing) {
    TempDir home;
    // The socket path lies in the new home and nothing creates it, so connecting to the bus fails.
    QuorvelProcess q(home.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}}});
    ASSERT_TRUE(q.started()) << q.errors();
    auto saved = q.invoke("save_cloud_instance",
                          {{"config", {{"name", "X"}, {"providerType", "gdrive"}, {"credentialsJson", "{\"a\":1}"}}}});
    EXPECT_EQ(saved.status, 400);
    EXPECT_TRUE(saved.json().get<std::string>().starts_with(
        "runtime error: Credențialele nu pot fi salvate în Secret Service: ")) << saved.body;
    EXPECT_EQ(q.invoke("get_cloud_instances").json().size(), 2u);
    // Without credentialsJson there is nothing to put in the keyring, so this save succeeds on the
    // same unreachable bus.
    auto plain = q.invoke("save_cloud_instance", {{"config", {{"name", "Fără"}, {"providerType", "s3"}}}});
    EXPECT_EQ(plain.status, 200) << plain.body;
}

TEST_F(SecretService, ASecretHoldingANulIsRefusedInsteadOfCutShort) {
    auto keys = platform::secret_service_key_store();
    // The length is given because the literal would otherwise end at the NUL: 7 bytes of
    // "refresh", the NUL and 4 of "tail" make 12.
    const std::string secret("refresh\0tail", 12);
    auto stored = keys->store("cloud_creds:cloud-nul", "keychain://tarnel/gdrive/cloud-nul", secret);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().display(),
              "runtime error: Credențialele nu pot fi salvate în Secret Service: conțin un caracter NUL");
    // Not even the part before the NUL may have been stored.
    EXPECT_EQ(keys->read("cloud_creds:cloud-nul").value(), std::nullopt);

    // The same through the command: nothing is saved, not even the instance.
    TempDir home;
    QuorvelProcess q(home.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}}});
    ASSERT_TRUE(q.started()) << q.errors();
    ASSERT_EQ(q.invoke("get_cloud_instances").json().size(), 2u);
    auto saved = q.invoke("save_cloud_instance", {{"config", {{"name", "Cu NUL"}, {"providerType", "gdrive"},
                                                              {"credentialsJson", secret}}}});
    EXPECT_EQ(saved.status, 400);
    EXPECT_NE(saved.body.find("caracter NUL"), std::string::npos) << saved.body;
    EXPECT_EQ(q.invoke("get_cloud_instances").json().size(), 2u);
}

TEST_F(SecretService, AMovedLegacyRowLeavesNoCopyInTheDatabaseFiles) {
    tarnel::testing::DriveFixture f;
    const drive::CredentialStore store{f.database, platform::secret_service_key_store()};
    const std::string secret = "1//legacy-refresh-9f3a7c51";
    ASSERT_TRUE(f.database->set_metadata("cloud_creds:cloud-legacy",
                                         R"({"client_id":"c","client_secret":"s","refresh_token":")" + secret + R"("})"));
    // This read is what moves the row into the keyring; the checks below depend on it.
    auto read = drive::read_stored_credentials(store, "cloud-legacy");
    ASSERT_TRUE(read && *read) << (read ? "none" : read.error().display());
    EXPECT_EQ(f.database->get_metadata("cloud_creds:cloud-legacy").value(), std::nullopt);
    const auto file = db::database_path();
    // A deleted row can leave its bytes in free pages or in the write-ahead log, where a query no
    // longer sees them, so the raw files are searched. The fixture still holds the database open
    // here, so the log has not been folded in by a last close. A missing log reads as empty.
    for (const auto& path : {file, std::filesystem::path(file.string() + "-wal")}) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(secret), std::string::npos) << path;
    }
    ASSERT_TRUE(drive::delete_stored_credentials(store, "cloud-legacy"));
}
