/*
 * Runs the cloud thumbnail fetch against local fake image hosts and checks who is sent the Google
 * token, which data URL comes back and how each failure reads. The fixture builds a manager over a
 * test database and a Drive client, then signs in one account. A test serves paths on the host,
 * fetches through the manager, and compares both the answer and the requests the host recorded.
 * The host's record grows through a test, so request counts are read against an earlier count or
 * the whole test.
 */
#include "drive/thumbnail.hpp"

#include <gtest/gtest.h>

#include "cloud/manager/browse.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/fake_image_host.hpp"
#include "util/base64.hpp"

using namespace tarnel;
using tarnel::testing::DriveFixture;
using tarnel::testing::FakeImageHost;
using Image = tarnel::testing::FakeImageHost::Image;

namespace {

const std::string kDrive = "drive-1";
const std::string kBearer = "Bearer ya29.fresh";

// The https host is trusted through its own certificate, and "localhost" stands for Google's
// thumbnail hosts; 127.0.0.1 is the same server under a name that is not allowed.
class Thumbnails : public ::testing::Test {
protected:
    DriveFixture f;
    FakeImageHost host;
    std::shared_ptr<cloud::CloudManager> manager;

    void SetUp() override {
        // The manager shares this client object, so a test can replace `http` later and the next
        // fetch uses the new one.
        f.client->http = util::HttpClient::create({.ca_file = host.certificate().string()});
        // Replaces the real host list. The entry has no port, yet it matches the fake host's
        // address with one.
        f.client->endpoints.thumbnail_hosts = {"localhost"};
        manager = std::make_shared<cloud::CloudManager>(f.database, f.client,
                                                        std::make_shared<drive::DemoProvider>(), nullptr);
        add_instance(kDrive, "gdrive");
        f.sign_in(kDrive);
        // The escape ends at 89 because P is not a hex digit, so the body is six bytes.
        host.serve("/t.png", {.content_type = "image/png", .body = "\x89PNG\r\n"});
    }
    void add_instance(const std::string& id, const std::string& provider) {
        ASSERT_TRUE(f.database->insert_cloud_instance(
            {id, "Cont", provider, std::nullopt, "keychain://tarnel/" + provider + "/" + id, "2026-01-01 00:00:00"}));
    }
    Result<std::string> fetch(const std::string& url, const std::string& instance = kDrive) {
        return cloud::get_cloud_thumbnail(*manager, instance, url);
    }
    std::string error_of(const std::string& url, const std::string& instance = kDrive) {
        auto answer = fetch(url, instance);
        // An unexpected success becomes a text that matches no expected message, so the comparison
        // fails readably and error() is not called on a value.
        return answer ? "(succeeded)" : answer.error().display();
    }
};

}  // namespace

TEST(ThumbnailToken, GoesOnlyToAllowedHostsOverHttps) {
    const auto& google = drive::GOOGLE_THUMBNAIL_HOSTS;
    const std::pair<std::string, bool> cases[] = {
        {"https://lh3.googleusercontent.com/d/abc=s220", true},
        {"https://googleusercontent.com/x", true},
        {"https://LH3.GoogleUserContent.COM/x", true},
        {"https://drive.google.com/thumbnail?id=abc", true},
        {"http://lh3.googleusercontent.com/x", false},
        {"https://evilgoogleusercontent.com/x", false},
        {"https://lh3.googleusercontent.com.evil.example/x", false},
        {"https://googleusercontent.com@evil.example/x", false},
        {"https://lh3.googleusercontent.com:pw@evil.example/x", false},
        {"https://evil.example/?x=lh3.googleusercontent.com", false},
        {"https://evil.example/#lh3.googleusercontent.com", false},
        {"https://evil.example/lh3.googleusercontent.com", false},
        {"file:///lh3.googleusercontent.com", false},
        {"ftp://lh3.googleusercontent.com/x", false},
        {"lh3.googleusercontent.com/x", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(drive::qualifies_for_token(url, google), expected) << url;
    // With an empty list no host qualifies, https or not.
    EXPECT_FALSE(drive::qualifies_for_token("https://anything.example/", {}));
}

TEST_F(Thumbnails, SendsTheTokenOnlyToAnAllowedHost) {
    const std::string expected = "data:image/png;base64," + util::base64_encode("\x89PNG\r\n");
    FakeImageHost plain(FakeImageHost::Scheme::Http);
    plain.serve("/t.png", {.content_type = "image/png", .body = "\x89PNG\r\n"});
    // All five addresses deliver the image; only the token is withheld. The last has the allowed
    // name but plain http, which is enough to lose it.
    const std::pair<std::string, bool> cases[] = {
        {host.url("/t.png", "localhost"), true},
        {host.url("/t.png"), false},
        {"https://localhost@127.0.0.1:" + std::to_string(host.port()) + "/t.png", false},
        {host.url("/t.png?x=localhost"), false},
        {plain.url("/t.png", "localhost"), false},
    };
    for (const auto& [url, with_token] : cases) {
        SCOPED_TRACE(url);
        auto answer = fetch(url);
        ASSERT_TRUE(answer) << answer.error().display();
        EXPECT_EQ(*answer, expected);
        auto seen = host.requests();
        // "https:" does not start with "http:", so only the plain server's address switches the
        // record.
        if (url.starts_with("http:")) seen = plain.requests();
        ASSERT_FALSE(seen.empty());
        if (with_token) {
            EXPECT_EQ(seen.back().authorization, kBearer);
        } else {
            // Looks for the token itself rather than an empty header, so credentials made from the
            // "localhost@" part would not fail the case.
            EXPECT_EQ(seen.back().authorization.find("ya29"), std::string::npos) << seen.back().authorization;
        }
    }
    // Five cases, five requests: no address was tried first without the token and then again with
    // it.
    EXPECT_EQ(host.requests().size() + plain.requests().size(), 5u);
}

TEST_F(Thumbnails, TakesTheMediaTypeFromAPlainHeaderOnly) {
    host.serve("/none", {.body = "abc"});
    host.serve("/high", {.content_type = "image/p\xc3\xa9g", .body = "abc"});
    host.serve("/params", {.content_type = "image/webp; charset=binary", .body = "abc"});
    host.serve("/empty", {.content_type = "image/png"});
    // "abc" is YWJj in base64. A missing or non-ASCII type falls back to image/jpeg, while a plain
    // one is copied whole, parameters included. An empty body is still a success, with nothing
    // after the comma.
    const std::pair<std::string, std::string> cases[] = {
        {"/none", "data:image/jpeg;base64,YWJj"},
        {"/high", "data:image/jpeg;base64,YWJj"},
        {"/params", "data:image/webp; charset=binary;base64,YWJj"},
        {"/empty", "data:image/png;base64,"},
    };
    for (const auto& [path, expected] : cases) {
        auto answer = fetch(host.url(path, "localhost"));
        ASSERT_TRUE(answer) << path << ": " << answer.error().display();
        EXPECT_EQ(*answer, expected) << path;
    }
}

TEST_F(Thumbnails, ReportsEachFailureWithOneAttempt) {
    host.serve("/forbidden", {.status = 403, .content_type = "text/plain", .body = "no"});
    host.serve("/odd", {.status = 599, .body = "?"});
    // The target exists and would succeed, so following the redirect would show as "(succeeded)"
    // and as a second request.
    host.serve("/moved", {.status = 302, .location = host.url("/t.png", "localhost")});
    // One byte over the limit: 10485761 bytes against 10485760.
    host.serve("/big", {.content_type = "image/png", .body = std::string(drive::kMaxThumbnailBytes + 1, 'x')});
    host.serve("/cut", {.content_type = "image/png", .drop_body = true});
    const std::pair<std::string, std::string> cases[] = {
        {"/forbidden", "Serverul a returnat codul 403 Forbidden la descărcarea miniaturii"},
        {"/odd", "Serverul a returnat codul 599 <unknown status code> la descărcarea miniaturii"},
        {"/moved", "Serverul a returnat codul 302 Found la descărcarea miniaturii"},
        {"/big", "Eroare citire octeți miniatură: response body too large (over 10485760 bytes)"},
    };
    for (const auto& [path, message] : cases) {
        const std::size_t before = host.requests().size();
        EXPECT_EQ(error_of(host.url(path, "localhost")), "runtime error: " + message);
        EXPECT_EQ(host.requests().size(), before + 1) << path;   // no retry, no redirect followed
    }
    // Only the start is compared, as the rest is the client's own wording. The prefix is the one
    // for reading the body, not the one for a failed download.
    EXPECT_TRUE(error_of(host.url("/cut", "localhost")).starts_with("runtime error: Eroare citire octeți miniatură: "));
    // Exactly the limit is still accepted.
    host.serve("/limit", {.content_type = "image/png", .body = std::string(drive::kMaxThumbnailBytes, 'x')});
    EXPECT_TRUE(fetch(host.url("/limit", "localhost")));
}

TEST_F(Thumbnails, FetchesNothingButHttpAndHttpsFromATrustedServer) {
    const std::size_t before = host.requests().size();
    // An address the client will not send to is told in the client's own words.
    const std::pair<std::string, std::string> refused[] = {
        {"file:///etc/passwd", "builder error: unsupported scheme file"},
        {"ftp://localhost/x", "builder error: unsupported scheme ftp"},
        {"gopher://localhost/", "builder error: unsupported scheme gopher"},
        {"not an address", "builder error: invalid address"},
        {"http://thumbs.example.com/t.png?sz=1", "builder error: https is required for http://thumbs.example.com/t.png"},
    };
    for (const auto& [url, description] : refused)
        EXPECT_EQ(error_of(url), "runtime error: Eroare descărcare miniatură: " + description) << url;
    // A certificate the client does not trust is a failure, not a fetch.
    f.client->http = util::HttpClient::create({});
    EXPECT_TRUE(error_of(host.url("/t.png", "localhost")).starts_with("runtime error: Eroare descărcare miniatură: "));
    EXPECT_EQ(host.requests().size(), before);
}

TEST_F(Thumbnails, RefusesWhatIsNotASignedInDriveAccount) {
    // This account is not signed in either, yet the provider message is expected: the provider is
    // checked before the sign-in.
    add_instance("s3-1", "s3");
    add_instance("drive-out", "gdrive");
    EXPECT_EQ(error_of(host.url("/t.png", "localhost"), "s3-1"),
              "runtime error: Miniaturile nu sunt disponibile pentru acest provider");
    EXPECT_EQ(error_of(host.url("/t.png", "localhost"), "drive-out"),
              "runtime error: Contul Google nu este autentificat. Reconectează instanța cloud.");
    EXPECT_EQ(error_of(host.url("/t.png", "localhost"), "missing"),
              "runtime error: Instanța cloud 'missing' nu a fost găsită");
    // All three refusals come before the network is used.
    EXPECT_TRUE(host.requests().empty());
}
