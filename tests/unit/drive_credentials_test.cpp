/*
 * Checks the stored Google credentials and how an access token is obtained from them. A record is
 * JSON text in the key store, or in a legacy metadata row that moves there when read.
 * require_access_token returns the stored token while it is valid, otherwise asks for a refresh,
 * and exchanges the stored authorization code if the refresh is refused; new tokens are written
 * back to the record. The tests set up a record and the fake server's answers, then compare the
 * result, the requests sent to the token endpoint and the record left behind.
 */
#include "drive/credentials.hpp"
#include "drive/tokens.hpp"

#include <gtest/gtest.h>

#include "fakes/drive_fixture.hpp"
#include "fakes/sql_rows.hpp"
#include "util/log.hpp"

using namespace tarnel;
using namespace tarnel::drive;
using tarnel::testing::DriveFixture;

namespace {

std::string text_of(const AppError& e) { return e.display(); }

// GoogleTest builds a new fixture for each test, so records, clock changes and logged requests do
// not carry over from one to the next.
class Tokens : public ::testing::Test {
protected:
    DriveFixture f;
    const std::string id = "cloud-1";

    // Needs a readable record under id. The read has two layers, an error outside and a missing
    // entry inside, hence the double dereference once both are checked.
    StoredGoogleCredentials stored() {
        auto text = read_stored_credentials(f.credentials(), id);
        EXPECT_TRUE(text && *text);
        auto parsed = parse_stored_credentials(**text);
        EXPECT_TRUE(parsed) << parsed.error();
        return *parsed;
    }
    // Counts refreshes and code exchanges together, since both go to the same path.
    std::size_t token_requests() { return f.google.requests_to("/token").size(); }
    std::uint64_t now() { return static_cast<std::uint64_t>(f.now_seconds()); }
};

}  // namespace

TEST(StoredCredentials, WritesCompactJsonWithEveryKeyInOrder) {
    // Fields left unset are written as null, not omitted, while an empty string stays an empty
    // string.
    auto text = serialize_stored_credentials({.client_id = "c\"1", .client_secret = "", .refresh_token = "r",
                                              .expires_at = 1800000000});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"client_id":"c\"1","client_secret":"","auth_code":null,"access_token":null,)"
                     R"("refresh_token":"r","expires_at":1800000000})");
}

TEST(StoredCredentials, ReadsOnlyWellFormedRecords) {
    struct Case {
        std::string text;
        bool readable;
    };
    // Objects may have their keys in any order and carry unknown ones. The array form goes by
    // position: the fourth element is the access token and the sixth the expiry. Refused are a
    // missing client_secret, a repeated key, a negative or fractional expiry, a value of the wrong
    // type, text after the record and a seventh element.
    const Case cases[] = {
        {R"({"expires_at":5,"client_secret":"s","client_id":"c","extra":[1]})", true},
        {R"(["c","s",null,"a",null,7])", true},
        {R"({"client_id":"c","client_secret":"s","access_token":null})", true},
        {R"({"client_id":"c"})", false},
        {R"({"client_id":"c","client_secret":"s","client_id":"d"})", false},
        {R"({"client_id":"c","client_secret":"s","expires_at":-1})", false},
        {R"({"client_id":"c","client_secret":"s","expires_at":1.5})", false},
        {R"({"client_id":"c","client_secret":"s","access_token":5})", false},
        {R"({"client_id":"c","client_secret":"s"} x)", false},
        {R"(["c","s",null,null,null,null,"more"])", false},
        {"\"text\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stored_credentials(c.text).has_value(), c.readable) << c.text;
    auto parsed = parse_stored_credentials(R"(["c","s",null,"a",null,7])");
    EXPECT_EQ(parsed->access_token, "a");
    EXPECT_EQ(parsed->expires_at, 7u);
}

TEST_F(Tokens, UsesTheStoredTokenWhileMoreThanSixtySecondsRemain) {
    // 61 is the smallest whole number of seconds that still passes the limit. One second later 60
    // remain, which is not more than 60, and the token is refreshed.
    f.store_credentials(id, {.client_id = "c", .client_secret = "s", .access_token = "old", .refresh_token = "r",
                             .expires_at = now() + 61});
    // The server would accept a refresh from the start, so the zero requests below show that the
    // stored token was preferred.
    f.google.add_refresh_token("r");
    EXPECT_EQ(require_access_token(*f.client, id).value(), "old");
    EXPECT_EQ(token_requests(), 0u);

    f.clock->advance(std::chrono::seconds(1));   // now exactly 60 s before expiry
    auto refreshed = require_access_token(*f.client, id);
    ASSERT_TRUE(refreshed);
    EXPECT_NE(*refreshed, "old");
    EXPECT_EQ(token_requests(), 1u);
    auto record = stored();
    EXPECT_EQ(record.access_token, *refreshed);
    EXPECT_EQ(record.expires_at, now() + 3600);
    EXPECT_EQ(record.refresh_token, "r");
}

TEST_F(Tokens, KeepsATokenWithoutExpiryForever) {
    // No expires_at is set, which counts as never expiring; the refresh token beside it must stay
    // unused.
    f.store_credentials(id, {.client_id = "c", .client_secret = "s", .access_token = "forever", .refresh_token = "r"});
    f.clock->advance(std::chrono::hours(24 * 365));
    EXPECT_EQ(require_access_token(*f.client, id).value(), "forever");
    EXPECT_EQ(token_requests(), 0u);
}

TEST_F(Tokens, GivesNoTokenForNothingUsable) {
    // There is no access token, refresh token or code here, so nothing can be sent and the failure
    // comes without a request.
    f.store_credentials(id, {.client_id = "c", .client_secret = "s"});
    auto token = require_access_token(*f.client, id);
    ASSERT_FALSE(token);
    EXPECT_EQ(text_of(token.error()), std::string("runtime error: ") + kNotSignedIn);
    EXPECT_FALSE(is_drive_authenticated(*f.client, id));
    EXPECT_FALSE(is_drive_authenticated(*f.client, "cloud-unknown"));
    EXPECT_EQ(token_requests(), 0u);

    // Unreadable records give no token whatever they hold.
    ASSERT_TRUE(write_stored_credentials(f.credentials(), id, R"({"client_id":"c","access_token":"a"})"));
    // The record lacks client_secret and is refused as a whole, so its access token "a" is not
    // used.
    EXPECT_FALSE(is_drive_authenticated(*f.client, id));
    ASSERT_TRUE(write_stored_credentials(f.credentials(), id, " \n "));
    // The write took text that is only white space; it is the reading that finds no credentials in
    // it.
    EXPECT_FALSE(is_drive_authenticated(*f.client, id));
}

TEST_F(Tokens, RefreshesWithTheDefaultClientAndKeepsTheStoredFields) {
    // An expiry equal to the present time leaves zero seconds, which forces the refresh.
    f.store_credentials(id, {.client_id = "", .client_secret = "own-secret", .auth_code = "code-1",
                             .access_token = "old", .refresh_token = "r1", .expires_at = now()});
    // No lifetime is given for the new token, yet the stored expiry must come out 3600 seconds
    // after the start.
    f.google.add_refresh_token("r1", {.expires_in = std::nullopt, .refresh_token = "r-new"});
    const std::uint64_t start = now();
    ASSERT_TRUE(require_access_token(*f.client, id));
    auto sent = f.google.requests_to("/token").at(0);
    EXPECT_EQ(sent.param_order, (std::vector<std::string>{"client_id", "client_secret", "refresh_token", "grant_type"}));
    EXPECT_EQ(sent.params.find("client_id")->second, "default-client.apps.example");
    // Only the empty client_id is replaced by the default; the record's own secret is still the
    // one sent.
    EXPECT_EQ(sent.params.find("client_secret")->second, "own-secret");
    EXPECT_EQ(sent.params.find("grant_type")->second, "refresh_token");
    auto record = stored();
    // The default client id serves the request alone and is not written into the record.
    EXPECT_EQ(record.client_id, "");
    EXPECT_EQ(record.refresh_token, "r1");   // a refresh reply's new refresh token is not kept
    EXPECT_EQ(record.auth_code, "code-1");
    EXPECT_EQ(record.expires_at, start + 3600);
}

TEST_F(Tokens, ExchangesTheStoredCodeWhenTheRefreshIsRefused) {
    // Without an access token the refresh is tried first. The server does not know "revoked", so
    // the code is the second attempt.
    f.store_credentials(id, {.client_id = "c", .client_secret = "s", .auth_code = "code-1", .refresh_token = "revoked"});
    f.google.add_authorization_code("code-1", {.expires_in = 120, .refresh_token = "r-from-code"});
    auto token = require_access_token(*f.client, id);
    ASSERT_TRUE(token) << text_of(token.error());
    auto sent = f.google.requests_to("/token");
    // The first request is the refused refresh, the second the exchange, which is why the checks
    // below look at index 1.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].param_order,
              (std::vector<std::string>{"client_id", "client_secret", "code", "redirect_uri", "grant_type"}));
    EXPECT_EQ(sent[1].params.find("redirect_uri")->second, "http://localhost:8085/oauth/callback");
    auto record = stored();
    EXPECT_EQ(record.refresh_token, "r-from-code");
    EXPECT_EQ(record.expires_at, now() + 120);
    // The code stays in the record although it has been spent, so a later call can try it again
    // and be refused.
    EXPECT_EQ(record.auth_code, "code-1");

    // The code is used up and the refresh token it gave is unknown to the server: the sign-in is
    // gone, and said to be, unlike one never made.
    f.clock->advance(std::chrono::seconds(200));
    auto again = require_access_token(*f.client, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(text_of(again.error()), std::string("runtime error: ") + kNotSignedIn);
    EXPECT_FALSE(is_drive_authenticated(*f.client, id));
    EXPECT_EQ(text_of(has_drive_access(*f.client, id).error()), std::string("runtime error: ") + kNotSignedIn);

    // A token endpoint that does not answer is no lost sign-in.
    f.client->endpoints.token_url = "http://127.0.0.1:9/token";
    // A connection error needs a request to have been attempted, so the refusals before it did not
    // empty the record: with nothing left to send, the answer would be kNotSignedIn again.
    auto unreachable = require_access_token(*f.client, id);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(text_of(unreachable.error()).starts_with("runtime error: Eroare conexiune la token endpoint Google: "));
}

TEST_F(Tokens, AnExchangeWithoutARefreshTokenKeepsTheStoredOne) {
    f.store_credentials(id, {.client_id = "c", .client_secret = "s", .auth_code = "code-2", .refresh_token = "old-r"});
    // "old-r" is not registered with the server, so its refresh fails and the exchange runs. The
    // reply brings no refresh token, and that absence must not erase the stored one.
    f.google.add_authorization_code("code-2", {});
    ASSERT_TRUE(require_access_token(*f.client, id));
    EXPECT_EQ(stored().refresh_token, "old-r");
}

TEST_F(Tokens, MovesALegacyMetadataRowIntoTheKeyStore) {
    const std::string entry = credential_entry_name(id);
    const std::string legacy = R"({"client_id":"c","client_secret":"s","access_token":"legacy"})";
    f.google.accept_access_token("legacy");

    f.keys->reachable = false;
    ASSERT_TRUE(f.database->set_metadata(entry, legacy));
    std::size_t warnings = 0;
    // The sink sees every log line; the comparison adds 1 for a warning that contains this text
    // and 0 for the rest.
    log::set_webview_sink([&](log::Level level, const std::string& line) {
        warnings += level == log::Level::Warn && line.find("rămân în baza de date") != std::string::npos;
    });
    // Every Drive request reads the credentials; the store that is away is told once a run.
    for (int request = 0; request < 3; ++request) EXPECT_EQ(require_access_token(*f.client, id).value(), "legacy");
    // The sink captures a local variable by reference, so it is removed before the test ends.
    log::set_webview_sink({});
    // Not exactly one: an earlier test in the same process may already have used up the single
    // warning.
    EXPECT_LE(warnings, 1u);
    EXPECT_EQ(f.database->get_metadata(entry).value(), legacy);   // nothing lost while the store is away

    f.keys->reachable = true;
    // Reading is enough to move the row. The token is the same as before, and afterwards the text
    // is in the key store and gone from the database.
    EXPECT_EQ(require_access_token(*f.client, id).value(), "legacy");
    EXPECT_EQ(f.database->get_metadata(entry).value(), std::nullopt);
    EXPECT_EQ(f.keys->secret(entry), legacy);
}

TEST_F(Tokens, NeverWritesASecretOutsideTheKeyStore) {
    f.keys->reachable = false;
    auto written = write_stored_credentials(f.credentials(), id, R"({"client_id":"c","client_secret":"s"})");
    ASSERT_FALSE(written);
    EXPECT_TRUE(text_of(written.error()).starts_with("runtime error: Credențialele nu pot fi salvate în Secret Service: "));
    // Selects the whole table instead of one key, so a secret stored under another name would show
    // up too.
    auto rows = tarnel::testing::sql_rows(*f.database, "SELECT key FROM app_metadata");
    EXPECT_TRUE(rows.empty());
    // With no legacy row to fall back on, a store that is away is an error, not an empty result.
    auto read = read_stored_credentials(f.credentials(), id);
    ASSERT_FALSE(read);
    EXPECT_FALSE(is_drive_authenticated(*f.client, id));
}

TEST_F(Tokens, DeletesTheItemAndALegacyRow) {
    f.sign_in(id);
    // Both places must be cleared, because a legacy row left behind would be moved into the key
    // store by the next read.
    ASSERT_TRUE(f.database->set_metadata(credential_entry_name(id), "{}"));
    ASSERT_TRUE(delete_stored_credentials(f.credentials(), id));
    EXPECT_FALSE(f.keys->secret(credential_entry_name(id)));
    EXPECT_EQ(f.database->get_metadata(credential_entry_name(id)).value(), std::nullopt);
}

TEST_F(Tokens, CodeExchangeReportsEachFailure) {
    // A copy, so the URL changed further down does not affect the client's own endpoints.
    auto endpoints = f.client->endpoints;
    auto refused = exchange_authorization_code(endpoints, "unknown", "c", "s");
    ASSERT_FALSE(refused);
    EXPECT_EQ(text_of(refused.error()),
              R"(runtime error: Google OAuth a respins schimbul de token: {"error":"invalid_grant","error_description":"Bad Request"})");

    // The status is 200 and the token is there, but token_type is missing; the reply is refused,
    // not completed with a default.
    f.google.script("/token", {{200, R"({"access_token":"a"})"}});
    auto unreadable = exchange_authorization_code(endpoints, "x", "c", "s");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(text_of(unreadable.error()), "runtime error: Eroare parsare răspuns token: missing field `token_type`");

    f.google.script("/token", {tarnel::testing::FakeGoogle::Reply::dropped()});
    auto dropped = exchange_authorization_code(endpoints, "x", "c", "s");
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(text_of(dropped.error()).starts_with("runtime error: Eroare conexiune la token endpoint Google: "));

    // Plain http to this host is refused with a reason, since the client secret and the code would
    // travel unencrypted.
    endpoints.token_url = "http://oauth2.example.com/token";
    auto plain = exchange_authorization_code(endpoints, "x", "c", "s");
    ASSERT_FALSE(plain);
    EXPECT_NE(text_of(plain.error()).find("https is required"), std::string::npos);
}

TEST_F(Tokens, AStuckTokenEndpointTimesOut) {
    f.client->endpoints.token_timeout = std::chrono::milliseconds(200);
    // The reply would come a full second after the 200 ms limit, so a slow machine does not blur
    // the result.
    f.google.set_token_delay(std::chrono::milliseconds(1200));
    f.google.add_authorization_code("slow", {});
    auto stuck = exchange_authorization_code(f.client->endpoints, "slow", "c", "s");
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(text_of(stuck.error()).starts_with("runtime error: Eroare conexiune la token endpoint Google: "));
    // The code was part of the request, and the error text must not repeat it.
    EXPECT_EQ(text_of(stuck.error()).find("slow"), std::string::npos);
}

TEST(TokenReplies, NeverQuoteWhatTheyRefuse) {
    tarnel::testing::FakeGoogle google;
    drive::GoogleEndpoints endpoints{.api_base = google.base_url(), .token_url = google.token_url()};
    // The first body breaks off as JSON right after the token. The second is valid JSON with a
    // string where expires_in needs a number, a case in which a parser's message could easily
    // quote the offending value.
    for (const std::string body : {R"({"access_token":"ya29.secret-token" oops)", R"({"access_token":"ya29.secret-token","token_type":"Bearer","expires_in":"ya29.secret-token"})"}) {
        google.script("/token", {{200, body}});
        auto reply = exchange_authorization_code(endpoints, "code", "c", "s");
        ASSERT_FALSE(reply);
        const std::string text = reply.error().display();
        EXPECT_TRUE(text.starts_with("runtime error: Eroare parsare răspuns token: ")) << text;
        EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
    }
}
