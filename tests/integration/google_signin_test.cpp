// The whole sign-in through the running app: the browser stand-in follows the consent address
// to the fake Google server, which sends it on to the app's listener on port 8085; the account
// ends up listed, its credentials in a real Secret Service.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fakes/fake_google.hpp"
#include "fakes/media_fixtures.hpp"
#include "fakes/quorvel_process.hpp"
#include "fakes/secret_service_session.hpp"
#include "platform/key_store.hpp"

using namespace tarnel;
using tarnel::testing::QuorvelProcess;
using tarnel::testing::TempDir;
namespace fs = std::filesystem;

TEST(GoogleSignIn, TheRunningAppConnectsAnAccountThroughTheBrowser) {
    tarnel::testing::SecretServiceSession session;
    ASSERT_FALSE(session.bus_address().empty()) << session.failure();
    // The test reads the keyring itself further down, so its own process must use the same bus as
    // the program.
    session.use_in_this_process();
    tarnel::testing::FakeGoogle google;
    google.set_consent({.grant = {.refresh_token = "1//refresh"}});

    // Like a browser: opens the page it is given, follows its link and every redirect, and keeps
    // the page it ends on; returns at once. Its command line is kept too.
    TempDir tools;
    const fs::path page = tools.path() / "page.html";
    const fs::path args = tools.path() / "args";
    // The link stands in HTML, so `&amp;` is turned back into `&`, which needs a backslash in sed,
    // where a bare one means the matched text. The page is fetched under a `.tmp` name and renamed
    // when complete, so that once `page.html` exists it can be read whole. The final `&` leaves
    // curl in the background.
    tarnel::testing::write_tool(tools.path(), "xdg-open",
                                "printf '%s\\n' \"$@\" > '" + args.string() +
                                    "'\nu=$(sed -n 's/.*<a href=\"\\([^\"]*\\)\".*/\\1/p' \"$1\" | sed 's/&amp;/\\&/g')\n"
                                    "curl -s --noproxy '*' -L --max-redirs 3 -o '" + page.string() +
                                    ".tmp' --url \"$u\" && mv '" + page.string() + ".tmp' '" + page.string() +
                                    "' &");
    TempDir home;
    QuorvelProcess q(home.path(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
                                           {"PATH", tarnel::testing::path_with_first(tools.path())},
                                           {"TARNEL_OAUTH_AUTH_URL", google.consent_url()},
                                           {"TARNEL_OAUTH_TOKEN_URL", google.token_url()},
                                           {"TARNEL_DRIVE_API_BASE", google.base_url()},
                                           {"DEFAULT_GOOGLE_CLIENT_ID", "42-client.apps.googleusercontent.com"},
                                           {"DEFAULT_GOOGLE_CLIENT_SECRET", "GOCSPX-test-secret"}}});
    ASSERT_TRUE(q.started()) << q.errors();

    // A null `clientId` makes the program fall back on the default client from its environment,
    // which the stored `client_id` confirms below.
    auto signed_in = q.invoke("start_google_oauth_flow", {{"accountName", "Arhivă Producție"}, {"clientId", nullptr}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    const Json instance = signed_in.json();
    const std::string id = instance["id"];
    EXPECT_EQ(instance["name"], "Arhivă Producție");
    EXPECT_EQ(instance["keychainRef"], "keychain://tarnel/gdrive/" + id);

    // Read straight from the keyring, not through the program. The result has two levels: whether
    // the read worked, then whether there is an entry under that key.
    auto record = platform::secret_service_key_store()->read("cloud_creds:" + id);
    ASSERT_TRUE(record && *record) << "the credentials are in the keyring";
    const Json credentials = Json::parse(**record);
    EXPECT_EQ(credentials["client_id"], "42-client.apps.googleusercontent.com");
    EXPECT_EQ(credentials["access_token"], "ya29.fake-1");
    EXPECT_EQ(credentials["refresh_token"], "1//refresh");

    auto listed = q.invoke("get_cloud_instances").json();
    bool found = false;
    for (const auto& row : listed) found = found || row["id"] == id;
    EXPECT_TRUE(found) << listed.dump();

    for (int i = 0; i < 200 && !fs::exists(page); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string shown = tarnel::testing::read_text(page);
    EXPECT_NE(shown.find("Autentificare Google Reușită!"), std::string::npos);
    EXPECT_NE(shown.find("ana.pop@example.com"), std::string::npos) << shown;
    const std::string command_line = tarnel::testing::read_text(args);
    // Other processes on the machine can usually read a command line, so the consent address and
    // its parameters must not appear there; the browser is given a local page that holds the link.
    EXPECT_EQ(command_line.find("state"), std::string::npos) << command_line;
    EXPECT_EQ(command_line.find("code_challenge"), std::string::npos) << command_line;
    // The arguments were saved one to a line, so the text up to the first line break is the path
    // of that page.
    EXPECT_FALSE(fs::exists(command_line.substr(0, command_line.find('\n')))) << "the forwarding page is removed";
    EXPECT_EQ(q.output().find("4/0Afake"), std::string::npos) << "the code is not logged";

    // An address that is neither HTTP nor HTTPS is refused with a 400 and the reason as a JSON
    // string.
    auto second = q.invoke("open_external_url", {{"url", "ftp://x"}});
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.json(), "runtime error: Doar URL-uri HTTP/HTTPS sunt permise");
}
