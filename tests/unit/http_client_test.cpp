/*
 * Exercises the HTTP client against a fake server running on loopback, covering both what it sends
 * and how it sorts failures. Each test builds a request, sends it and looks at either the reply or
 * the error kind: Build for requests refused as malformed or disallowed, Transport for connections
 * that fail, Body for trouble while a sink is receiving, and Aborted for a stop by the caller. An
 * HTTP error status such as 404 still counts as a reply. The later tests reuse one request object
 * and change single fields between sends.
 */
#include "util/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/fake_google.hpp"

using namespace tarnel;
using tarnel::testing::FakeGoogle;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(HttpClient, SendsTheQueryFormEncodedInItsOrder) {
    FakeGoogle google;
    // The server must know this token before the request, whose Authorization header carries the
    // same "t".
    google.accept_access_token("t");
    auto client = util::HttpClient::create({.connect_timeout = std::chrono::seconds(15)});
    auto reply = client->send({.url = google.base_url() + "/drive/v3/files",
                               .query = util::QueryPairs{{"q", "'a b' in parents"}, {"fields", "files(id)"}, {"pageSize", "5"}},
                               .headers = Headers{{"Authorization", "Bearer t"}}});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    auto seen = google.requests_to("/drive/v3/files");
    ASSERT_EQ(seen.size(), 1u);
    // Arrival order is checked apart from the values, since the lookup by key below would not
    // notice reordered pairs.
    EXPECT_EQ(seen[0].param_order, (std::vector<std::string>{"q", "fields", "pageSize"}));
    EXPECT_EQ(seen[0].params.find("q")->second, "'a b' in parents");
    // A space becomes a plus sign, and the two UTF-8 bytes of é are escaped one by one as %C3%A9.
    // Escaping & and = keeps them from being read as separators.
    EXPECT_EQ(util::form_encode({{"q", "'a b' in"}, {"x", "é&="}}), "q=%27a+b%27+in&x=%C3%A9%26%3D");
}

TEST(HttpClient, ReportsAReplyCutShortAsATransportFailure) {
    FakeGoogle google;
    google.script("/drive/v3/files", {FakeGoogle::Reply::dropped()});
    auto client = util::HttpClient::create();
    auto reply = client->send({.url = google.base_url() + "/drive/v3/files"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, util::HttpError::Kind::Transport);
    EXPECT_FALSE(reply.error().text.empty());
}

TEST(HttpClient, RefusesPlainHttpToAnyHostButLoopback) {
    auto client = util::HttpClient::create();
    // The query holds a secret on purpose: the refusal must not repeat it in the error text, which
    // could end up in a log.
    auto reply = client->send({.url = "http://example.com/token?secret=1"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, util::HttpError::Kind::Build);
    EXPECT_EQ(reply.error().text.find("secret"), std::string::npos);
    EXPECT_TRUE(util::is_loopback_url("http://127.0.0.1:80/x"));
    EXPECT_TRUE(util::is_loopback_url("http://[::1]:80/x"));
    EXPECT_TRUE(util::is_loopback_url("http://localhost/x"));
    EXPECT_FALSE(util::is_loopback_url("http://127.0.0.1.example.com/x"));
    EXPECT_FALSE(util::is_loopback_url("http://10.0.0.1/x"));
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
    auto client = util::HttpClient::create();
    // The CR LF would end X-A early and turn the rest into a second header. The loopback address
    // satisfies the plain HTTP rule, so the header alone causes the Build error.
    auto reply = client->send({.url = "http://127.0.0.1:1/", .headers = Headers{{"X-A", "1\r\nX-B: 2"}}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, util::HttpError::Kind::Build);
}

TEST(HttpClient, ReachesNothingAtAClosedPort) {
    int port;
    {
        // The inner scope destroys the server before the request is sent, leaving a port number
        // that was just in use but no longer has this listener.
        FakeGoogle google;
        port = google.port();
    }
    auto client = util::HttpClient::create();
    auto reply = client->send({.method = "HEAD", .url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, util::HttpError::Kind::Transport);
}

TEST(HttpClient, NamesStatusesWithTheirStandardPhrase) {
    EXPECT_EQ(util::status_reason(404), "Not Found");
    EXPECT_EQ(util::status_reason(500), "Internal Server Error");
    EXPECT_EQ(util::status_reason(599), "<unknown status code>");
}

TEST(HttpClient, BodySinkTakesOnlySuccessfulBodiesAndItsStopEndsTheTransfer) {
    FakeGoogle google;
    google.accept_access_token("t");
    google.add_file({.id = "f1", .name = "a.bin", .size = "1000000"});
    auto client = util::HttpClient::create();
    std::uint64_t taken = 0;
    // Counts the bytes instead of storing them, so the total shows exactly how much reached the
    // sink.
    const util::BodySink counting{.write = [&](std::string_view piece) -> std::expected<void, std::string> {
        taken += piece.size();
        return {};
    }};
    const util::BodySink refusing{.write = [](std::string_view) -> std::expected<void, std::string> {
        return std::unexpected("enough");
    }};
    // The request holds only a pointer to the sink, so the sinks are declared first and outlive
    // it.
    util::HttpRequest request{.url = google.base_url() + "/drive/v3/files/f1",
                              .query = {{"alt", "media"}},
                              .headers = Headers{{"Authorization", "Bearer t"}},
                              .body_sink = &counting};
    auto whole = client->send(request);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(taken, 1'000'000u);
    // Bytes given to the sink are not also collected in the reply.
    EXPECT_TRUE(whole->body.empty());

    // Reset so that the 1,000,000 bytes of the first send cannot hide whether the 404 body reached
    // the sink.
    taken = 0;
    request.url = google.base_url() + "/drive/v3/files/missing";
    auto missing = client->send(request);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_NE(missing->body.find("File not found"), std::string::npos) << "an error reply is kept for its text";
    EXPECT_EQ(taken, 0u);

    request.url = google.base_url() + "/drive/v3/files/f1";
    request.body_sink = &refusing;
    auto stopped = client->send(request);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, util::HttpError::Kind::Body);
    // The sink's own error text comes back unchanged, letting a caller tell why it stopped.
    EXPECT_EQ(stopped.error().text, "enough");

    // The connection drops after 100,000 of 1,000,000 bytes. With a sink this is a Body error,
    // whereas the dropped reply tested earlier without one is Transport.
    google.script_stored_media({{.drop_after = 100'000}});
    request.body_sink = &counting;
    auto cut = client->send(request);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, util::HttpError::Kind::Body) << "bytes already handed over cannot be sent again";
}

TEST(HttpClient, AbortWhenStopsAnExchangeWhileNoByteMoves) {
    FakeGoogle google;
    google.accept_access_token("t");
    google.set_media("f1", "content");
    auto client = util::HttpClient::create();
    // Atomic because the stopper thread writes it while the sending thread reads it through
    // abort_when.
    std::atomic<bool> stop{false};
    util::HttpRequest request{.url = google.base_url() + "/drive/v3/files/f1",
                              .query = {{"alt", "media"}},
                              .headers = Headers{{"Authorization", "Bearer t"}},
                              .abort_when = [&] { return stop.load(); }};
    // With the flag still false, having an abort_when must not disturb a normal exchange.
    auto untouched = client->send(request);
    ASSERT_TRUE(untouched) << untouched.error().text;
    EXPECT_EQ(untouched->body, "content");

    // The server holds the request for a minute; the stop comes while nothing moves.
    google.close_media_gate();
    // Waits until the server reports a held request before setting the flag; an earlier stop would
    // not prove that a stalled exchange can be interrupted.
    std::thread stopper([&] {
        while (google.media_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto stopped = client->send(request);
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    // Releases the one request still held at the gate, after the time has been taken so it cannot
    // affect the measurement.
    google.let_media_through(1);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, util::HttpError::Kind::Aborted);
    EXPECT_EQ(stopped.error().text, "stopped by the caller");
    // Thirty seconds is half the server's hold: ample for a slow machine, yet too short to pass by
    // waiting the hold out.
    EXPECT_LT(took, std::chrono::seconds(30)) << "the stop did not wait for the server";
}
