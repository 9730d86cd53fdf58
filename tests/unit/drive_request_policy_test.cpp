/*
 * Checks how one Drive request is sent, retried and reported, using scripted replies, a fake clock
 * and a sleeper that records the waits. One send and up to six retries form a series of seven, and
 * most counts below rest on that number. Without a job, a failed series is the end; with one, a
 * series that ends in a dropped connection leads to a wait that probes "/" until the network is
 * back, and then to a new series. A rejected access token takes a separate path, which renews it
 * once without a back-off.
 */
#include "drive/request_policy.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "fakes/drive_fixture.hpp"
#include "util/log.hpp"

using namespace tarnel;
using namespace tarnel::drive;
using tarnel::testing::DriveFixture;
using Reply = tarnel::testing::FakeGoogle::Reply;
using std::chrono::milliseconds;

namespace {

const std::string kInstance = "cloud-1";
const std::string kPath = "/drive/v3/files";

// Seven copies use up a whole series, while six leave the last send to the fake's normal answer.
std::vector<Reply> times(std::size_t n, const Reply& reply) { return std::vector<Reply>(n, reply); }

// The back-offs of one series. The fixture's wall clock stands on a whole second and every
// sleep moves it by whole seconds, so the jitter stays 0.
std::vector<milliseconds> backoffs(std::size_t n) {
    std::vector<milliseconds> out;
    // Gives 1000 ms for the first retry and doubles up to 32000 ms for the sixth.
    for (std::size_t i = 1; i <= n; ++i) out.push_back(milliseconds(500 * (1 << i)));
    return out;
}

class Policy : public ::testing::Test {
protected:
    DriveFixture f;
    std::vector<std::string> logged;
    std::mutex log_mutex;
    void SetUp() override {
        f.sign_in(kInstance);
        // The sink captures this, so it must not outlive the fixture; TearDown resets the log
        // while the vector and the mutex still exist.
        log::set_webview_sink([this](log::Level, const std::string& line) {
            std::lock_guard lock(log_mutex);
            logged.push_back(line);
        });
    }
    void TearDown() override { log::reset(); }

    // The callback sets no Authorization header, yet the fake sees one on each request, so it is
    // added after the callback has built the request.
    Result<util::HttpResponse> send(const JobHooks* job = nullptr) {
        return send_drive_request(*f.client, kInstance, "Listare Google Drive", job, [&](const std::string&) {
            return util::HttpRequest{.url = f.google.base_url() + kPath, .query = {{"q", "x"}}};
        });
    }
    // Counts from the start of the test, so a test that sends in a loop has to subtract an earlier
    // value.
    std::size_t sends() { return f.google.requests_to(kPath).size(); }
};

}  // namespace

TEST_F(Policy, RetriesOnlyOverloadAndRateLimitStatuses) {
    struct Case {
        std::string name;
        std::vector<Reply> script;
        bool succeeds;
        std::size_t sends;
        std::size_t backoffs;
    };
    // Matching is case-sensitive, so this reason, with its capital R, does not contain
    // "rateLimitExceeded" and has to be recognised by itself.
    const std::string rate = R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})";
    // In every row the sends are the back-offs plus one. Six failures still end well on the
    // seventh send; a seventh failure does not. The mixed row has four drops and three statuses,
    // which fail together only because both kinds use the same counter.
    const Case cases[] = {
        {"429 six times", times(6, {429, "slow down"}), true, 7, 6},
        {"503 then ok", {{503, ""}}, true, 2, 1},
        {"500 every time", times(7, {500, "boom"}), false, 7, 6},
        {"403 user rate limit", {{403, rate}}, true, 2, 1},
        {"403 rate limit", {{403, "rateLimitExceeded"}}, true, 2, 1},
        {"403 forbidden", {{403, "insufficientPermissions"}}, false, 1, 0},
        {"401", {{401, "invalid credentials"}}, false, 1, 0},
        {"404", {{404, "File not found"}}, false, 1, 0},
        {"dropped six times", times(6, Reply::dropped()), true, 7, 6},
        {"dropped seven times", times(7, Reply::dropped()), false, 7, 6},
        {"drops and statuses share one count", {Reply::dropped(), {500, ""}, Reply::dropped(), {429, ""},
                                                 Reply::dropped(), {502, ""}, Reply::dropped()}, false, 7, 6},
    };
    for (const auto& c : cases) {
        // A new fixture for each case starts the recorded sleeps and requests from zero.
        DriveFixture fresh;
        fresh.sign_in(kInstance);
        fresh.google.script(kPath, c.script);
        auto reply = send_drive_request(*fresh.client, kInstance, "Listare Google Drive", nullptr,
                                        [&](const std::string&) {
                                            return util::HttpRequest{.url = fresh.google.base_url() + kPath};
                                        });
        EXPECT_EQ(reply.has_value(), c.succeeds) << c.name;
        EXPECT_EQ(fresh.google.requests_to(kPath).size(), c.sends) << c.name;
        EXPECT_EQ(fresh.sleeper->sleeps(), backoffs(c.backoffs)) << c.name;
        // Retries must carry the token too, not just the first send.
        for (const auto& seen : fresh.google.requests_to(kPath)) EXPECT_EQ(seen.authorization, "Bearer ya29.fresh");
    }
}

TEST_F(Policy, NamesTheFailureAfterTheLastRetry) {
    f.google.script(kPath, times(7, {500, "boom"}));
    auto reply = send();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), "runtime error: Listare Google Drive: HTTP 500 Internal Server Error — boom");
    // Seven failed sends leave one log line, written for the series and not for each attempt.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].ends_with(
        "[tarnel_app_lib::cloud::gdrive][ERROR] Listare Google Drive: HTTP 500 Internal Server Error: boom"))
        << logged[0];

    f.google.script(kPath, times(7, Reply::dropped()));
    auto dropped = send();
    ASSERT_FALSE(dropped);
    const std::string text = dropped.error().display();
    EXPECT_TRUE(text.starts_with("runtime error: Listare Google Drive: ")) << text;
    // A dropped connection has no status, so the message has only the operation's name and the
    // transport's own text, which is not compared.
    EXPECT_EQ(text.find("HTTP"), std::string::npos);
}

TEST_F(Policy, CutsLongBodiesByCharacters) {
    // The body is 1000 bytes, and the message keeps 300 characters, which here are 600 bytes. A
    // cut counted in bytes could split a letter in two.
    std::string body;
    for (int i = 0; i < 500; ++i) body += "ă";   // two bytes each
    f.google.script(kPath, {{404, body}});
    auto reply = send();
    ASSERT_FALSE(reply);
    std::string expected = "runtime error: Listare Google Drive: HTTP 404 Not Found — ";
    for (int i = 0; i < 300; ++i) expected += "ă";
    EXPECT_EQ(reply.error().display(), expected);

    // An empty body still leaves the dash and the space after it.
    f.google.script(kPath, {{418, ""}});
    EXPECT_EQ(send().error().display(), "runtime error: Listare Google Drive: HTTP 418 I'm a teapot — ");
    // 499 has no standard reason phrase, so a fixed placeholder takes its place.
    f.google.script(kPath, {{499, "x"}});
    EXPECT_EQ(send().error().display(), "runtime error: Listare Google Drive: HTTP 499 <unknown status code> — x");
}

TEST_F(Policy, TellsTheUserToEnableADisabledApi) {
    // Either sign is enough: the structured SERVICE_DISABLED reason or the plain sentence. The
    // first body names no project, yet the message must carry 42 both times, so the number cannot
    // depend on the reply alone.
    for (const std::string body : {R"({"error":{"status":"PERMISSION_DENIED","details":[{"reason":"SERVICE_DISABLED"}]}})",
                                   "Drive API has not been used in project 42 before"}) {
        f.google.script(kPath, {{403, body}});
        auto reply = send();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().display(),
                  "runtime error: Google Drive API nu este încă activat în proiectul Google Cloud. Te rugăm să "
                  "vizitezi https://console.developers.google.com/apis/api/drive.googleapis.com/overview?project=42 "
                  "și să apeși pe butonul 'ENABLE' (Activează), apoi revino și apasă Reîmprospătează.");
    }
    // This failure is explained to the user and, unlike the HTTP 500 above, not logged as an
    // error.
    EXPECT_TRUE(logged.empty());
}

TEST_F(Policy, StopsAtOnceWithoutASignIn) {
    auto reply = send_drive_request(*f.client, "cloud-nobody", "Listare Google Drive", nullptr,
                                    [&](const std::string&) { return util::HttpRequest{.url = f.google.base_url()}; });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(),
              "runtime error: Contul Google nu este autentificat. Reconectează instanța cloud.");
    // The list covers every path, so no token request was tried either.
    EXPECT_TRUE(f.google.requests().empty());
}

TEST_F(Policy, RefusesARequestThatCannotBeBuiltWithoutRetrying) {
    auto reply = send_drive_request(*f.client, kInstance, "Listare Google Drive", nullptr, [&](const std::string&) {
        return util::HttpRequest{.url = "http://drive.example.com/drive/v3/files"};
    });
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().display().starts_with("runtime error: Listare Google Drive: builder error"));
    // A request that cannot be built would fail the same way again, so it is not treated like a
    // dropped connection and no back-off is spent on it.
    EXPECT_TRUE(f.sleeper->sleeps().empty());
}

TEST_F(Policy, AJobWaitsForTheNetworkAndStartsANewSeries) {
    std::vector<std::uint8_t> states;
    // The first hook answers whether the job is cancelled; the second receives its state, 2 when
    // the wait begins and 0 once the network is back.
    JobHooks job{[] { return false; }, [&](std::uint8_t s) { states.push_back(s); }};
    f.google.script(kPath, times(7, Reply::dropped()));
    f.google.script("/", {Reply::dropped(), {404, ""}});   // any status counts as connectivity
    auto reply = send(&job);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(states, (std::vector<std::uint8_t>{2, 0}));
    // Six back-offs belong to the failed series, then come two waits of 4000 ms, one for each
    // probe of "/". The first probe is dropped and the second gets the 404.
    auto expected = backoffs(6);
    expected.push_back(milliseconds(4000));
    expected.push_back(milliseconds(4000));
    EXPECT_EQ(f.sleeper->sleeps(), expected);
    // Seven dropped sends and the first of the new series, which succeeds.
    EXPECT_EQ(sends(), 8u);
    EXPECT_EQ(f.google.requests_to("/").size(), 2u);
    EXPECT_EQ(f.google.requests_to("/")[0].method, "HEAD");
    // The probe only asks whether the server can be reached, so it goes out without the token.
    EXPECT_EQ(f.google.requests_to("/")[0].authorization, "");
}

TEST_F(Policy, GivesUpAfterThirtyOutages) {
    JobHooks job{[] { return false; }, [](std::uint8_t) {}};
    // The first series and one after each of 30 outages make 31 × 7 = 217 drops. The probes of "/"
    // are not scripted and succeed at once, so each outage costs exactly one; after the 31st
    // series the error is returned without another wait.
    f.google.script(kPath, times(7 * 31, Reply::dropped()));
    auto reply = send(&job);
    ASSERT_FALSE(reply);
    EXPECT_EQ(sends(), 7u * 31u);
    EXPECT_EQ(f.google.requests_to("/").size(), 30u);
}

TEST_F(Policy, ACancelledJobEndsTheWait) {
    // Atomic because the canceller thread writes it while the waiting job reads it.
    std::atomic<bool> cancelled = false;
    std::vector<std::uint8_t> states;
    JobHooks job{[&] { return cancelled.load(); }, [&](std::uint8_t s) { states.push_back(s); }};
    f.google.script(kPath, times(7, Reply::dropped()));
    // Recorded sleeps take no real time, so the probes run fast; the long script keeps them
    // failing while the other thread polls every 5 ms.
    f.google.script("/", times(1000, Reply::dropped()));
    std::thread canceller([&] {
        while (f.google.requests_to("/").size() < 2) std::this_thread::sleep_for(milliseconds(5));
        cancelled = true;
    });
    auto reply = send(&job);
    // Join before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().display().starts_with("runtime error: Listare Google Drive: "));
    // No 0 follows, since the network never came back, and the caller gets the Drive failure
    // itself as the error.
    EXPECT_EQ(states, (std::vector<std::uint8_t>{2}));
}

TEST_F(Policy, AWaitEndsAfterTwoHoursWithoutTheNetwork) {
    JobHooks job{[] { return false; }, [](std::uint8_t) {}};
    // More drops than the 1801 probes expected, so it is the time limit that ends the wait and not
    // a successful probe.
    f.google.script("/", times(2000, Reply::dropped()));
    EXPECT_FALSE(wait_for_connectivity(*f.client, job));
    // 4 s per probe: at exactly 7200 s the wait still goes on for one more probe.
    EXPECT_EQ(f.google.requests_to("/").size(), 1801u);
}

TEST_F(Policy, BacksOffExponentiallyWithTheClocksMillisecondsAsJitter) {
    // The clock starts on a whole second, so it now ends in 234 ms and the first wait is 1000 +
    // 234 = 1234 ms. That sleep moves the clock as well: 234 + 1234 + 792 = 2260, which ends in
    // 260 ms. The second wait is 32000 + 10, as the jitter is the remainder after 250.
    f.clock->advance(milliseconds(234));
    retry_backoff(*f.client, 1);   // the wall clock ends in 234 ms: jitter 234
    f.clock->advance(milliseconds(792));
    retry_backoff(*f.client, 9);   // now it ends in 260 ms: jitter 10; the exponent stops at 6
    EXPECT_EQ(f.sleeper->sleeps(), (std::vector<milliseconds>{milliseconds(1234), milliseconds(32010)}));
}

TEST(DriveIds, AcceptOnlyDriveShapedIds) {
    // Accepted are 1 to 128 ASCII letters, digits, "-" and "_". That leaves no quote or blank that
    // could change the meaning of a query the id is placed in.
    const std::pair<std::string, bool> cases[] = {
        {"root", true}, {"1AbC-_9", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
        {"", false}, {"a.b", false}, {"a b", false}, {"ă", false}, {"a'or'1", false},
    };
    for (const auto& [id, valid] : cases) EXPECT_EQ(validate_drive_id(id).has_value(), valid) << id;
    EXPECT_EQ(validate_drive_id("x' or '1").error().display(),
              "runtime error: Identificator Google Drive invalid: 'x' or '1'");
}

TEST(RetryableStatuses, FollowTheTable) {
    // 429 and the whole range 500 to 599 are retried whatever the body says. A 403 needs the
    // rate-limit reason in its body, in the exact case, and the same reason under a 400 does not
    // count.
    EXPECT_TRUE(is_retryable_drive_status(429, ""));
    EXPECT_TRUE(is_retryable_drive_status(500, ""));
    EXPECT_TRUE(is_retryable_drive_status(599, ""));
    EXPECT_FALSE(is_retryable_drive_status(600, ""));
    EXPECT_FALSE(is_retryable_drive_status(499, ""));
    EXPECT_TRUE(is_retryable_drive_status(403, "x rateLimitExceeded y"));
    EXPECT_FALSE(is_retryable_drive_status(403, "RATELIMITEXCEEDED"));
    EXPECT_FALSE(is_retryable_drive_status(400, "rateLimitExceeded"));
}

#include "drive/job_hooks.hpp"
#include "fakes/test_app.hpp"

TEST_F(Policy, AJobReporterCancelsTheWaitThroughItsBatchFlag) {
    tarnel::testing::TestApp t;
    auto cancel = std::make_shared<jobs::CancelFlag>();
    std::vector<std::uint8_t> states;
    jobs::JobProgressReporter reporter(t.app, nullptr, cancel, std::make_shared<jobs::TransferControl>(),
                                           "job-1", "Încărcare Cloud…");
    reporter.state = [&](std::uint8_t s) { states.push_back(s); };
    const JobHooks hooks = job_hooks(reporter);
    // Raised after the hooks were made, so they must read the flag at each call and not keep its
    // earlier value.
    cancel->raise();
    EXPECT_FALSE(wait_for_connectivity(*f.client, hooks));
    // The waiting state is reported before the flag is looked at, and the flag is looked at before
    // the first probe.
    EXPECT_EQ(states, (std::vector<std::uint8_t>{2}));
    EXPECT_TRUE(f.google.requests_to("/").empty());
}

// Google ends tokens before their stored expiry; the refresh token decides whether the sign-in holds.
TEST_F(Policy, A401WithAFreshExpiryRenewsTheTokenOnceAndSendsAgain) {
    // Stores a token that by its expiry is good for another 3000 seconds but that the fake
    // rejects, so only the 401 can trigger the renewal. Each call overwrites the credentials
    // stored before.
    const auto early = [this](const std::string& refresh) {
        f.store_credentials(kInstance, {.client_id = "c", .client_secret = "s", .access_token = "ya29.early",
                                        .refresh_token = refresh,
                                        .expires_at = static_cast<std::uint64_t>(f.now_seconds() + 3000)});
        f.google.reject_access_token("ya29.early");
    };
    // The only refresh token the fake knows; "revoked", used further down, is therefore refused.
    f.google.add_refresh_token("refresh-1");
    early("refresh-1");
    auto reply = send();
    ASSERT_TRUE(reply) << reply.error().display();
    auto seen = f.google.requests_to(kPath);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].authorization, "Bearer ya29.early");
    EXPECT_EQ(seen[1].authorization, "Bearer ya29.fake-1");
    EXPECT_EQ(f.google.requests_to("/token").size(), 1u);
    EXPECT_TRUE(f.sleeper->sleeps().empty()) << "a renewed token is no retry";
    // The renewed token must reach the store, or the next request would start with the rejected
    // one again.
    auto stored = read_stored_credentials(f.credentials(), kInstance);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(parse_stored_credentials(**stored)->access_token, "ya29.fake-1");

    // A 401 to the renewed token too: said as Drive said it, and not renewed a second time.
    f.google.script(kPath, times(2, {401, "invalid credentials"}));
    auto again = send();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "runtime error: Listare Google Drive: HTTP 401 Unauthorized — invalid credentials");
    // Counted since the test began: one renewal in the first part and one here.
    EXPECT_EQ(f.google.requests_to("/token").size(), 2u);

    // The refresh refused: the sign-in is lost, in the words every lost sign-in has.
    early("revoked");
    auto lost = send();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().display(), "runtime error: Contul Google nu este autentificat. Reconectează instanța cloud.");

    // The token endpoint failing is no refusal.
    early("refresh-1");
    // A 503 says nothing about the refresh token, so the message speaks of the service and does
    // not ask the user to sign in again.
    f.google.script("/token", {{503, "try later"}});
    auto unavailable = send();
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().display(),
              "runtime error: Serviciul de autentificare Google nu răspunde acum: HTTP 503 Service Unavailable — try later");
}

TEST_F(Policy, AnAnswerPastItsCapFailsAtOnceAndClearly) {
    struct Case {
        std::string name;
        std::optional<std::size_t> cap;
        std::size_t body;
        std::size_t limit;
    };
    // Each body is one byte over its limit. Without a cap of its own, a request falls under the
    // general one, kMaxDriveAnswer.
    const Case cases[] = {
        {"the request's own cap", 1024, 1025, 1024},
        {"every Drive answer's cap", std::nullopt, kMaxDriveAnswer + 1, kMaxDriveAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture, so the sends of the earlier case have to be taken off.
        const std::size_t before = sends();
        f.google.script(kPath, {{200, std::string(c.body, 'x')}});
        auto reply = send_drive_request(*f.client, kInstance, "Listare Google Drive", nullptr, [&](const std::string&) {
            return util::HttpRequest{.url = f.google.base_url() + kPath, .max_body = c.cap};
        });
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().display(), "runtime error: Listare Google Drive: răspunsul serverului depășește limita de " +
                                               std::to_string(c.limit) + " octeți și nu a fost citit");
        EXPECT_EQ(sends() - before, 1u) << "the same request would meet the same answer";
        EXPECT_TRUE(f.sleeper->sleeps().empty());
    }
}

TEST_F(Policy, AFullAccountsStorageIsOneSentence) {
    // Another 403 that is told apart by its reason: the whole message is replaced, so neither the
    // operation's name nor the HTTP status appears in it.
    f.google.script(kPath, {{403, R"({"error":{"code":403,"errors":[{"reason":"storageQuotaExceeded",)"
                                  R"("message":"The user's Drive storage quota has been exceeded."}]}})"}});
    auto reply = send();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().display(), std::string("runtime error: ") + kStorageFull);
}
