/*
 * Tests the cloud instance commands end to end: a command body runs against a test app whose
 * manager works on the fixture's database and key store, and the results are read back through the
 * reply, through SQL or from the key store. GoogleTest builds a fresh fixture for each test, so no
 * rows or secrets carry over. Listing is not a pure read: the first one adds two sample instances
 * and records a flag in app_metadata. Tests that expect exact table contents therefore query with
 * SQL instead of listing.
 */
#include "cloud/manager/instances.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "cloud/manager/build.hpp"
#include "commands/cloud.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/sql_rows.hpp"
#include "fakes/test_app.hpp"

using namespace tarnel;
using tarnel::testing::sql_exec;
using tarnel::testing::sql_rows;

namespace {

class Instances : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so f outlives both the app state and the manager
    // pointer, which refer to a manager built on f's database and key store.
    tarnel::testing::DriveFixture f;
    tarnel::testing::TestApp t;
    std::shared_ptr<cloud::CloudManager> manager;

    void SetUp() override {
        manager = cloud::build_cloud_manager(t.settings, f.database, nullptr, {f.keys, f.clock, f.sleeper});
        // The command bodies receive only the app and a context, so the manager has to be in the
        // app state before the first call.
        t.app.state.cloud_manager = manager;
    }

    app::CommandOutcome call(app::CommandBody body, std::string_view name, const Json& args) {
        static const std::string window = "main";
        return body(t.app, app::CommandContext{name, args, window});
    }
    // A failed command is recorded as a test failure and yields a null Json, which iterates as
    // empty, so callers carry on. The streamed error() is evaluated only when the expectation
    // fails.
    Json list() {
        auto answer = call(commands::cmd_get_cloud_instances, "get_cloud_instances", Json::object());
        EXPECT_TRUE(answer) << answer.error().dump();
        return answer.value_or(Json());
    }
    Json save(const Json& config) {
        auto answer = call(commands::cmd_save_cloud_instance, "save_cloud_instance", Json{{"config", config}});
        EXPECT_TRUE(answer) << answer.error().dump();
        return answer.value_or(Json());
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& i : list()) out.push_back(i["id"].get<std::string>());
        return out;
    }
};

}  // namespace

TEST_F(Instances, SeedsTheTwoSamplesOnce) {
    Json first = list();
    ASSERT_EQ(first.size(), 2u);
    std::map<std::string, Json> by_id;
    for (const auto& i : first) by_id[i["id"].get<std::string>()] = i;
    EXPECT_EQ(by_id["cloud-gdrive-main"]["name"], "Google Drive (Shared Drive Producție)");
    EXPECT_EQ(by_id["cloud-gdrive-main"]["keychainRef"], "keychain://tarnel/gdrive/main");
    EXPECT_EQ(by_id["cloud-s3-backup"]["providerType"], "s3");
    EXPECT_EQ(by_id["cloud-s3-backup"]["keychainRef"], "keychain://tarnel/s3/cold");
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (auto& [id, i] : by_id) {
        EXPECT_TRUE(i["rootFolderId"].is_null());
        EXPECT_TRUE(std::regex_match(i["createdAt"].get<std::string>(), stamp));
        std::vector<std::string> keys;
        for (auto it = i.begin(); it != i.end(); ++it) keys.push_back(it.key());
        // The vector comparison depends on order. Sorted keys would put createdAt first, so this
        // also pins that Json keeps the order in which the fields were written.
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "providerType", "rootFolderId", "keychainRef", "createdAt"}));
    }
    EXPECT_EQ(f.database->get_metadata("cloud_instances_seeded").value(), "true");
    // The samples carry a keychainRef, yet seeding stores no secret for them.
    EXPECT_TRUE(f.keys->items().empty());

    // Deleting one sample and listing again shows that the flag decides: a second seeding would
    // bring cloud-gdrive-main back.
    ASSERT_TRUE(call(commands::cmd_delete_cloud_instance, "delete_cloud_instance", Json{{"id", "cloud-gdrive-main"}}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"cloud-s3-backup"}));
}

TEST_F(Instances, AnyFlagValueCountsAsSeeded) {
    // Set before any listing, so the presence of the key alone must suppress the samples, even
    // with the value "false".
    ASSERT_TRUE(f.database->set_metadata("cloud_instances_seeded", "false"));
    EXPECT_TRUE(list().empty());
}

TEST_F(Instances, AFailingFlagReadFailsTheListing) {
    // Without the table the flag cannot be read. That must surface as an error and not be taken
    // for "not seeded yet".
    sql_exec(*f.database, "DROP TABLE app_metadata");
    auto answer = call(commands::cmd_get_cloud_instances, "get_cloud_instances", Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Json("runtime error: Eroare prepare get metadata: no such table: app_metadata"));
}

TEST_F(Instances, SavesNewInstancesUnderGeneratedOrGivenIds) {
    Json made = save({{"name", "Arhivă"}, {"providerType", "gdrive"}});
    const std::string id = made["id"];
    // A generated id is "cloud-" plus a random (version 4) UUID: the third group starts with 4 and
    // the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("cloud-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(made["keychainRef"], "keychain://tarnel/gdrive/" + id);
    EXPECT_TRUE(made["rootFolderId"].is_null());

    Json empty = save({{"id", ""}, {"name", ""}, {"providerType", "gdrive"}, {"rootFolderId", "/srv/x"}});
    EXPECT_EQ(empty["id"], "");
    EXPECT_EQ(empty["keychainRef"], "keychain://tarnel/gdrive/");
    EXPECT_EQ(empty["rootFolderId"], "/srv/x");

    // A config may also be a positional array: id, name and provider type come first, and all five
    // elements must be there even when the last two are null.
    Json array_form = save(Json::array({"cloud-a", "A", "s3", nullptr, nullptr}));
    EXPECT_EQ(array_form["id"], "cloud-a");
    // Three saved rows plus two samples make five, so rows that already exist do not prevent
    // seeding.
    EXPECT_EQ(list().size(), 5u);   // the samples were seeded by the first listing
}

TEST_F(Instances, SavingAgainReplacesEverythingButTheFirstTime) {
    save({{"id", "cloud-a"}, {"name", "A"}, {"providerType", "gdrive"}});
    // Backdating the row makes its first creation time distinguishable from the time of the second
    // save.
    sql_exec(*f.database, "UPDATE cloud_instances SET created_at = '2020-01-01 00:00:00' WHERE id = 'cloud-a'");
    Json again = save({{"id", "cloud-a"}, {"name", "B"}, {"providerType", "s3"}, {"rootFolderId", "r"}});
    // The reply to a repeated save carries a different createdAt from the stored row, which keeps
    // the first one.
    EXPECT_NE(again["createdAt"], "2020-01-01 00:00:00");
    auto row = f.database->get_cloud_instance_by_id("cloud-a").value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->created_at, "2020-01-01 00:00:00");
    EXPECT_EQ(row->name, "B");
    EXPECT_EQ(row->provider_type, "s3");
    EXPECT_EQ(row->root_folder_id, "r");
    // The reference is rebuilt from the new provider type and the id, so gdrive becomes s3 here.
    EXPECT_EQ(row->keychain_ref, "keychain://tarnel/s3/cloud-a");
}

TEST_F(Instances, KeepsCredentialsOnlyInTheKeyStore) {
    const std::string creds = R"({"client_id":"c","client_secret":"s","access_token":"t"})";
    save({{"id", "cloud-a"}, {"name", "A"}, {"providerType", "gdrive"}, {"credentialsJson", creds}});
    auto items = f.keys->items();
    ASSERT_EQ(items.count("cloud_creds:cloud-a"), 1u);
    // The secret is filed under "cloud_creds:" plus the id and labelled with the keychain
    // reference. The key has no provider type in it, so changing the type changes only the label.
    EXPECT_EQ(items["cloud_creds:cloud-a"].secret, creds);
    EXPECT_EQ(items["cloud_creds:cloud-a"].label, "keychain://tarnel/gdrive/cloud-a");
    for (const auto& row : sql_rows(*f.database, "SELECT key, value FROM app_metadata"))
        EXPECT_EQ(row[1].find("client_secret"), std::string::npos);

    // Saved without credentials under another provider type: the secret stays and follows.
    save({{"id", "cloud-a"}, {"name", "A"}, {"providerType", "drive2"}});
    // items is a copy of the store's contents and has to be fetched again after the save.
    items = f.keys->items();
    EXPECT_EQ(items["cloud_creds:cloud-a"].secret, creds);
    EXPECT_EQ(items["cloud_creds:cloud-a"].label, "keychain://tarnel/drive2/cloud-a");
}

TEST_F(Instances, ASaveWhoseCredentialsCannotBeKeptLeavesNothingBehind) {
    save({{"id", "cloud-a"}, {"name", "Vechi"}, {"providerType", "gdrive"}});
    // Switched off only after the first save, so the loop covers both a new instance and a change
    // to an existing one.
    f.keys->reachable = false;
    for (const Json& config : {Json{{"name", "Nou"}, {"providerType", "gdrive"}, {"credentialsJson", "{}"}},
                               Json{{"id", "cloud-a"}, {"name", "Schimbat"}, {"providerType", "gdrive"},
                                    {"credentialsJson", "{}"}}}) {
        auto answer = call(commands::cmd_save_cloud_instance, "save_cloud_instance", Json{{"config", config}});
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().get<std::string>().starts_with(
            "runtime error: Credențialele nu pot fi salvate în Secret Service: "));
    }
    // The row keeps the name "Vechi" and no second row appears. Calling list() here would add the
    // samples and the seeded flag, upsetting this check and the next.
    EXPECT_EQ(sql_rows(*f.database, "SELECT id, name FROM cloud_instances"),
              (tarnel::testing::SqlRows{{"cloud-a", "Vechi"}}));
    EXPECT_TRUE(sql_rows(*f.database, "SELECT key FROM app_metadata").empty());
}

TEST_F(Instances, DeletesTheRowTheSecretAndALegacyRow) {
    save({{"id", "cloud-a"}, {"name", "A"}, {"providerType", "gdrive"}, {"credentialsJson", "{}"}});
    // Older credentials may sit in app_metadata under the same key name as in the key store. The
    // second entry has no matching instance.
    ASSERT_TRUE(f.database->set_metadata("cloud_creds:cloud-a", "{}"));
    ASSERT_TRUE(f.database->set_metadata("cloud_creds:cloud-gone", "{}"));
    auto deleted = call(commands::cmd_delete_cloud_instance, "delete_cloud_instance", Json{{"id", "cloud-a"}});
    EXPECT_EQ(deleted.value(), Json(true));
    EXPECT_TRUE(f.keys->items().empty());
    auto unknown = call(commands::cmd_delete_cloud_instance, "delete_cloud_instance", Json{{"id", "cloud-gone"}});
    // The result tells whether an instance was deleted, but the leftover metadata row for the id
    // is removed even when the answer is false.
    EXPECT_EQ(unknown.value(), Json(false));
    EXPECT_TRUE(sql_rows(*f.database, "SELECT key FROM app_metadata").empty());
}

TEST_F(Instances, RefusesMalformedConfigsBeforeRunning) {
    const std::pair<Json, std::string> cases[] = {
        {Json{{"providerType", "gdrive"}}, "missing field `name`"},
        {Json{{"name", 5}, {"providerType", "gdrive"}}, "invalid type: integer `5`, expected a string"},
        {Json{{"name", "A"}, {"providerType", "gdrive"}, {"credentialsJson", Json::object()}}, "invalid type: map"},
        {Json::array({"id", "A", "gdrive", nullptr}), "invalid length 4"},
        {Json("text"), "invalid type: string"},
    };
    for (const auto& [config, reason] : cases) {
        auto answer = call(commands::cmd_save_cloud_instance, "save_cloud_instance", Json{{"config", config}});
        ASSERT_FALSE(answer) << config.dump();
        const std::string text = answer.error().get<std::string>();
        EXPECT_TRUE(text.starts_with("invalid args `config` for command `save_cloud_instance`: ")) << text;
        // The reason is searched for anywhere in the text, because some of the expected strings
        // are only the start of the full message.
        EXPECT_NE(text.find(reason), std::string::npos) << text;
    }
    auto missing = call(commands::cmd_save_cloud_instance, "save_cloud_instance", Json::object());
    ASSERT_FALSE(missing);
    // This listing adds the two samples, so the count of 2 below shows that none of the six
    // refused saves left a row.
    EXPECT_TRUE(list().empty() == false);
    EXPECT_EQ(sql_rows(*f.database, "SELECT count(*) FROM cloud_instances"), (tarnel::testing::SqlRows{{"2"}}));
}
