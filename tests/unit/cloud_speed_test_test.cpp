/*
 * Runs the Drive speed test against a fake Google and checks its answer, announced phases,
 * requests, log lines and leftover files. A typical scenario builds a SpeedTestFixture, sets
 * replies, hooks or holds on the fake, then starts a test through the command dispatcher or by a
 * direct call with a small tuning. A run goes through latency probes, a sweep of earlier
 * leftovers, a single upload, a parallel upload, an optional download and the clean-up. Run and
 * cancel meet in the shared manager, so a hook or a second thread can cancel at a chosen point.
 * The answer to a cancel may come before the clean-up ends, so counts of held requests are read
 * before a hold is lifted, and files are often checked after waiting for the clean-up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "app/command.hpp"
#include "cloud/manager/speed_test.hpp"
#include "cloud/speedtest/progress.hpp"
#include "drive/credentials.hpp"
#include "fakes/speed_test_fixture.hpp"
#include "startup/dispatcher.hpp"

using namespace tarnel;
using namespace tarnel::cloud;
using tarnel::testing::SpeedTestFixture;
using Reply = tarnel::testing::FakeGoogle::Reply;
using MediaFault = tarnel::testing::FakeGoogle::StoredMediaFault;
using File = tarnel::testing::FakeGoogle::File;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// One command's reply: with `ok` true the value is the result object, otherwise it is the error
// text as a JSON string.
struct Answer {
    bool ok = false;
    Json value;
};

// Sends a command the way the app does and turns its callback reply into a blocking call. The
// promise is shared because std::promise can only be moved: the lambda stays copyable, and the
// promise lives as long as anything still holds the reply callback. The dispatch check says that
// the command name was recognised; success or failure of the command itself is in the Answer.
Answer call(SpeedTestFixture& s, const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::CommandCall command{name, std::move(args), "main",
                                  [promise](bool ok, Json value) { promise->set_value({ok, std::move(value)}); }};
    EXPECT_TRUE(startup::dispatch(s.test.app, std::move(command)));
    return future.get();
}

// The arguments sit under a "request" key with camelCase names. The refusal cases below write this
// object by hand where they need a missing field or a wrong type.
Json request(const std::string& instance, std::uint64_t size_mb, bool download) {
    return Json{{"request", {{"instanceId", instance}, {"sizeMb", size_mb}, {"includeDownload", download}}}};
}

// The 16 here is the requested size in MB, but the tuning passed beside it decides the bytes
// really sent: with kSmall the errors below speak of 2097152 bytes, not 16777216.
speedtest::SpeedTestRequest small(bool download = false) { return {SpeedTestFixture::kDrive, 16, download}; }
// 2 MiB keeps a run quick, and two streams are enough to make the parallel phase differ from the
// single one. A full run therefore creates three files: the single one and one for each stream.
const speedtest::SpeedTestTuning kSmall{.test_bytes = 2 * kMiB, .streams = 2};

}  // namespace

// Goes through the dispatcher without any tuning, so it covers argument parsing, the default sizes
// and the JSON form of the result together.
TEST(CloudSpeedTest, FullRunWithDownloadAnswersTheResultAndLeavesNoTestFile) {
    SpeedTestFixture s;
    const Answer answer = call(s, "run_cloud_speed_test", request(SpeedTestFixture::kDrive, 0, true));
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    const Json& r = answer.value;
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    // Comparing vectors also fixes the order of the fields: a missing, extra or moved key fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"latencyMs", "testBytes", "chunkBytes", "singleStreamBytesPerSec",
                                              "parallelStreams", "parallelBytesPerSec", "downloadBytesPerSec"}));
    // A requested size of 0 selects the default: 16 * 1024 * 1024 = 16'777'216 bytes, which also
    // fits in a single chunk.
    EXPECT_EQ(r["testBytes"], 16'777'216);
    EXPECT_EQ(r["chunkBytes"], 16'777'216);
    EXPECT_GE(r["parallelStreams"].get<int>(), 2);
    EXPECT_LE(r["parallelStreams"].get<int>(), 6);
    EXPECT_GE(r["latencyMs"].get<double>(), 0.0);
    EXPECT_GT(r["singleStreamBytesPerSec"].get<double>(), 0.0);
    EXPECT_GT(r["parallelBytesPerSec"].get<double>(), 0.0);
    ASSERT_TRUE(r["downloadBytesPerSec"].is_number());
    EXPECT_GT(r["downloadBytesPerSec"].get<double>(), 0.0);

    EXPECT_EQ(s.phases(), (std::vector<std::string>{"latency", "upload-single", "upload-parallel", "download", "cleanup"}));
    // The latency phase asks this endpoint six times when every probe is answered; a retried probe
    // would raise the count.
    EXPECT_EQ(s.f.google.requests_to("/drive/v3/about").size(), 6u);
    EXPECT_TRUE(s.f.google.files().empty());
    std::vector<std::string> deleted;
    std::string downloaded;
    for (const auto& seen : s.f.google.requests()) {
        if (!seen.path.starts_with("/drive/v3/files/")) continue;
        if (seen.method == "DELETE") deleted.push_back(seen.path);
        // The "alt" parameter tells a read of a file's content from other GETs on the same path.
        if (seen.method == "GET" && seen.params.count("alt")) downloaded = seen.path;
    }
    // One deletion for the single-stream file plus one for each parallel stream, so with 4 streams
    // there are 5.
    EXPECT_EQ(deleted.size(), 1u + r["parallelStreams"].get<std::size_t>());
    ASSERT_FALSE(deleted.empty());
    // This relies on the clean-up deleting the single-stream file first, so the front of the list
    // identifies it without looking at names.
    EXPECT_EQ(downloaded, deleted.front()) << "the single-stream file is the one read back";
    for (const auto& event : s.test.payloads(speedtest::kEventSpeedTestProgress)) {
        const std::string phase = event["phase"];
        // Latency and clean-up move no measured bytes and report a total of 0. The parallel phase
        // reports the whole 16 MiB shared by its streams, not the share of one stream.
        EXPECT_EQ(event["bytesTotal"], phase == "latency" || phase == "cleanup" ? 0 : 16'777'216) << phase;
        EXPECT_LE(event["bytesDone"], event["bytesTotal"]);
    }
    ASSERT_EQ(s.logged("INFO").size(), 1u);
    EXPECT_TRUE(s.logged("INFO")[0].starts_with("Test viteză Drive: 1 flux ")) << s.logged("INFO")[0];
    EXPECT_TRUE(s.slot_is_free());
    // Once the answer is out nothing is left to cancel, so the command still succeeds but its
    // value is false.
    EXPECT_FALSE(call(s, "cancel_cloud_speed_test", Json::object()).value.get<bool>());
}

// Covers two kinds of refusal, an instance that cannot be tested and arguments that do not parse.
// Each must be answered before anything is sent to Google and before the running-test slot is
// taken for good.
TEST(CloudSpeedTest, RefusedRequestsLeaveTheSlotFreeAndRunNothing) {
    SpeedTestFixture s;
    const struct {
        Json args;
        std::string answer;
    } cases[] = {
        {request(SpeedTestFixture::kS3, 16, false),
         "runtime error: Testul de viteză este disponibil doar pentru Google Drive."},
        {request("cloud-missing", 16, false), "runtime error: Instanța cloud 'cloud-missing' nu a fost găsită"},
        {Json{{"request", {{"instanceId", "cloud-gd"}, {"sizeMb", 16}}}},
         "invalid args `request` for command `run_cloud_speed_test`: missing field `includeDownload`"},
        {Json{{"request", {{"instanceId", "cloud-gd"}, {"sizeMb", -1}, {"includeDownload", true}}}},
         "invalid args `request` for command `run_cloud_speed_test`: invalid value: integer `-1`, out of range"},
        {Json{{"request", {{"instanceId", "cloud-gd"}, {"sizeMb", 1.5}, {"includeDownload", true}}}},
         "invalid args `request` for command `run_cloud_speed_test`: invalid type: floating point `1.5`, expected an "
         "unsigned integer"},
        {Json{{"request", {{"instanceId", "cloud-gd"}, {"sizeMb", 16}, {"includeDownload", "yes"}}}},
         "invalid args `request` for command `run_cloud_speed_test`: invalid type: string \"yes\", expected a boolean"},
    };
    // All cases share one fixture on purpose: a slot left occupied by one refusal would show up in
    // the next case, and in the real run at the end.
    for (const auto& c : cases) {
        const Answer answer = call(s, "run_cloud_speed_test", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.answer);
        EXPECT_TRUE(s.slot_is_free());
    }
    EXPECT_TRUE(s.f.google.requests().empty());
    // A refusal is not a failed measurement, so it does not write the WARN line that a failed run
    // does.
    EXPECT_TRUE(s.logged("WARN").empty());
    // A Drive test starts normally afterwards.
    auto result = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
    EXPECT_TRUE(result) << result.error().display();
}

TEST(CloudSpeedTest, SecondTestWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    SpeedTestFixture s;
    std::latch second_answered(1);
    std::atomic<bool> held{false};
    // Holds the first latency probe so that the first test is certainly running when the second is
    // tried. The exchange lets only one probe wait; the later ones pass straight through.
    s.f.google.on_about([&] {
        if (!held.exchange(true)) second_answered.wait();
    });
    auto first = std::async(std::launch::async, [&] { return run_cloud_speed_test(s.test.app, s.manager, small(), kSmall); });
    while (!held.load()) std::this_thread::sleep_for(1ms);

    auto second = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "runtime error: Un test de viteză rulează deja.");
    // The first test is still blocked in its probe, so the latch has to open before its result is
    // asked for.
    second_answered.count_down();
    auto result = first.get();
    EXPECT_TRUE(result) << result.error().display();
    EXPECT_TRUE(s.slot_is_free());
    // One summary line for two attempts: the refused one logs no result, and the first was not
    // disturbed by it.
    EXPECT_EQ(s.logged("INFO").size(), 1u);
}

// Cancels from inside a probe, when a run certainly exists, and compares that with cancelling
// before and after it.
TEST(CloudSpeedTest, CancelAnswersTrueWhileATestRunsAndFalseOtherwise) {
    SpeedTestFixture s;
    EXPECT_FALSE(cancel_cloud_speed_test(*s.manager));
    std::vector<bool> answers;
    s.f.google.on_about([&] {
        // Only the first probe cancels, twice in a row: repeating a cancel while the same test
        // still runs answers true again and does no harm.
        if (answers.empty()) {
            answers.push_back(cancel_cloud_speed_test(*s.manager));
            answers.push_back(cancel_cloud_speed_test(*s.manager));
        }
    });
    auto result = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Test de viteză anulat");
    EXPECT_FALSE(cancel_cloud_speed_test(*s.manager));
    // The warning is a fixed prefix followed by the same error text that the caller receives.
    EXPECT_EQ(s.logged("WARN"), std::vector<std::string>{"Test viteză Drive eșuat: runtime error: Test de viteză anulat"});
}

// Nothing has been uploaded when the first phase fails, so there is no "cleanup" phase. One case
// fails on Drive's reply, the other because the stored sign-in has been removed.
TEST(CloudSpeedTest, FailureDuringLatencyHasNoCleanUpAndFreesTheSlot) {
    const struct {
        bool signed_in;
        std::string error;
    } cases[] = {
        {true, "runtime error: Test latență Google Drive: HTTP 400 Bad Request — nope"},
        {false, "runtime error: Contul Google nu este autentificat. Reconectează instanța cloud."},
    };
    for (const auto& c : cases) {
        SpeedTestFixture s;
        if (!c.signed_in) {
            ASSERT_TRUE(s.f.keys->remove(drive::credential_entry_name(SpeedTestFixture::kDrive)));
        }
        // One scripted 400 is enough to fail the phase, and its body "nope" ends up in the
        // message. The signed-out case gets the same script but reports the missing sign-in
        // instead.
        s.f.google.script("/drive/v3/about", {Reply{400, "nope"}});
        auto result = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.error);
        EXPECT_EQ(s.phases(), std::vector<std::string>{"latency"});
        EXPECT_EQ(s.f.google.sessions_opened(), 0u);
        EXPECT_TRUE(s.slot_is_free());
        // The sweep of earlier tests' files waits for Drive to answer, so it adds nothing here.
        EXPECT_EQ(s.logged("WARN"), std::vector<std::string>{"Test viteză Drive eșuat: " + c.error});
    }
}

// Streams 0 and 1 have finished their files and stream 2 is halfway through when the user
// cancels: the answer is the cancel, and the clean-up still deletes the single-stream file and
// both finished parallel files.
TEST(CloudSpeedTest, ACancelDuringTheParallelUploadStillDeletesEveryFinishedFile) {
    SpeedTestFixture s;
    // 1 MiB over three streams: 256 KiB, 256 KiB and 512 KiB. Only the single upload's body and
    // the last stream's pass 384 KiB.
    std::atomic<int> crossings{0};
    std::vector<File> at_cancel;
    s.f.google.on_chunk_bytes(384 * 1024, [&] {
        // The first crossing is the single upload, whose body is the whole 1 MiB. The second is
        // the 512 KiB stream, since 256 KiB streams never reach 384 KiB.
        if (++crossings != 2) return;
        // A generous bound only, so that a stream that failed fails the test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Three files means the single one, p0 and p1: stream 2 is held in this callback
        // meanwhile, so it cannot have finished its own.
        while (s.f.google.files().size() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        // The list is copied before the cancel because the clean-up empties it, and the ids are
        // needed later to check the deletions.
        at_cancel = s.f.google.files();
        EXPECT_TRUE(cancel_cloud_speed_test(*s.manager));
    });
    auto result = run_cloud_speed_test(s.test.app, s.manager, small(true), {.test_bytes = kMiB, .streams = 3});
    ASSERT_FALSE(result);
    // The last stream may have sent its last bytes before the cancel is seen: then the phase
    // stops after the streams instead of inside one.
    EXPECT_THAT(result.error().display(),
                ::testing::AnyOf("runtime error: Transfer cloud anulat", "runtime error: Test de viteză anulat"));
    // The answer to a cancel does not wait for the deletions, so the requests and the file list
    // are only final after this.
    s.wait_for_the_clean_up();

    ASSERT_EQ(at_cancel.size(), 3u) << "the single file and streams 0 and 1 had finished";
    for (const char* suffix : {"-single.bin", "-p0.bin", "-p1.bin"})
        EXPECT_EQ(std::count_if(at_cancel.begin(), at_cancel.end(),
                                [&](const File& file) { return file.name.ends_with(suffix); }),
                  1)
            << suffix;
    std::set<std::string> deleted;
    for (const auto& seen : s.f.google.requests())
        if (seen.method == "DELETE" && seen.path.starts_with("/drive/v3/files/"))
            deleted.insert(seen.path.substr(std::string("/drive/v3/files/").size()));
    // Checks that the finished files are among the deleted ones, not that the two sets are equal:
    // stream 2 may have completed after the snapshot, and then its file is deleted as well.
    for (const auto& file : at_cancel) EXPECT_TRUE(deleted.contains(file.id)) << file.name;
    EXPECT_TRUE(s.f.google.files().empty());
    // A download was requested, yet no such phase appears: the cancel goes from the parallel
    // upload straight to the clean-up.
    EXPECT_EQ(s.phases(), (std::vector<std::string>{"latency", "upload-single", "upload-parallel", "cleanup"}));
    const auto warnings = s.logged("WARN");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].starts_with("Test viteză Drive eșuat: ")) << warnings[0];
}

TEST(CloudSpeedTest, CancelWhileAnUploadStandsStillEndsTheTestAtOnce) {
    SpeedTestFixture s;
    // Each chunk is held at the server for two minutes before its body is read.
    s.f.google.hold_chunks_until(1000, 120s);
    // The cancel comes from another thread since the run blocks this one. It waits until a chunk
    // has reached the server, then a little longer, so that it hits an upload standing still and
    // not one about to start.
    std::thread canceller([&] {
        while (s.f.google.max_concurrent_chunks() == 0) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(cancel_cloud_speed_test(*s.manager));
    });
    const auto started = std::chrono::steady_clock::now();
    auto result = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    // The hold is lifted only after the time has been taken, so lifting it cannot make a slow
    // cancel look quick.
    s.f.google.hold_chunks_until(0, 0ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Transfer cloud anulat");
    // The limit is half of the 120 s hold: a run that sat out even one held chunk could not get
    // below it.
    EXPECT_LT(took, 60s) << "the cancel waited for the held chunk";
    EXPECT_TRUE(s.slot_is_free());
}

// Three ways for the download to end early: a body that stops short, a broken connection and a
// cancel. The uploads are finished by then, so each case must still delete their files.
TEST(CloudSpeedTest, DownloadThatFailsOrIsCancelledEndsTheTest) {
    const struct {
        std::optional<MediaFault> fault;
        bool cancel;
        std::string error;
    } cases[] = {
        {MediaFault{.serve_only = 1000}, false,
         "runtime error: Descărcarea de test s-a încheiat după 1000 din 2097152 octeți"},
        {MediaFault{.drop_after = 256 * 1024}, false, "runtime error: Eroare test descărcare: "},
        {std::nullopt, true, "runtime error: Test anulat"},
    };
    for (const auto& c : cases) {
        SpeedTestFixture s;
        if (c.fault) s.f.google.script_stored_media({*c.fault});
        // 64 KiB is far below the file's 2 MiB, so the cancel arrives with most of the download
        // still to come.
        if (c.cancel) s.f.google.on_stored_media_bytes(64 * 1024, [&] { (void)cancel_cloud_speed_test(*s.manager); });
        auto result = run_cloud_speed_test(s.test.app, s.manager, small(true), kSmall);
        ASSERT_FALSE(result);
        // Only the beginning is compared because the message for a dropped connection goes on with
        // details that are not fixed here.
        EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
        s.wait_for_the_clean_up();
        EXPECT_EQ(s.phases(), (std::vector<std::string>{"latency", "upload-single", "upload-parallel", "download",
                                                        "cleanup"}));
        EXPECT_TRUE(s.f.google.files().empty()) << "a cancel still deletes the test files";
        std::size_t downloads = 0;
        for (const auto& seen : s.f.google.requests()) downloads += seen.params.count("alt");
        EXPECT_EQ(downloads, 1u) << "a download that began is not sent again";
    }
}

// The sweep must recognise its own leftovers narrowly, since it deletes from the user's Drive. Of
// the five files planted here only the first two may go.
TEST(CloudSpeedTest, FilesLeftByAKilledTestAreRemovedOnceDriveAnswersBeforeTheUploads) {
    SpeedTestFixture s;
    const std::string old = ".quorvel-speedtest-0123456789abcdef0123456789abcdef";
    s.f.google.add_file(File{.id = "old-single", .name = old + "-single.bin", .size = "16", .parents = {"root"}});
    s.f.google.add_file(File{.id = "old-p0", .name = old + "-p0.bin", .size = "16", .parents = {"root"}});
    s.f.google.add_file(File{.id = "holiday", .name = "holiday.mov", .size = "16", .parents = {"root"}});
    // This name has the speed test prefix but not the long id and stream suffix that follow it in
    // a test file's name, so it must survive.
    s.f.google.add_file(File{.id = "notes", .name = ".quorvel-speedtest-notes.txt", .size = "16", .parents = {"root"}});
    // The name is exactly that of a test file, but it lies in a folder instead of the root, and
    // that alone must keep it.
    s.f.google.add_file(File{.id = "kept", .name = old + "-p1.bin", .size = "16", .parents = {"folder-1"}});

    auto result = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
    ASSERT_TRUE(result) << result.error().display();
    std::vector<std::string> left;
    for (const auto& file : s.f.google.files()) left.push_back(file.id);
    EXPECT_EQ(left, (std::vector<std::string>{"holiday", "notes", "kept"}));

    std::vector<std::string> order;
    // Folds repeats into one entry, so the six probes count as a single "about" and an upload's
    // several requests as a single "upload".
    const auto note = [&](const char* what) {
        if (order.empty() || order.back() != what) order.push_back(what);
    };
    for (const auto& seen : s.f.google.requests()) {
        // Deletions are not folded, so both leftovers show up. The "old" in the path leaves out
        // the run's own deletions at the end.
        if (seen.method == "DELETE" && seen.path.starts_with("/drive/v3/files/old")) order.push_back("delete");
        if (seen.path == "/drive/v3/about") note("about");
        if (seen.path == s.f.google.upload_path()) note("upload");
    }
    // With repeats folded, this order also says that no probe comes after the sweep and that no
    // upload starts before both leftovers are gone.
    EXPECT_EQ(order, (std::vector<std::string>{"about", "delete", "delete", "upload"}));
    const auto listings = s.f.google.requests_to("/drive/v3/files");
    ASSERT_EQ(listings.size(), 1u);
    // The name filter in the query would also match the notes file planted above, so it cannot be
    // the only check made before a deletion.
    EXPECT_NE(listings[0].params.find("q")->second.find("name contains '.quorvel-speedtest-'"), std::string::npos);
}

TEST(CloudSpeedTest, ACancelDuringTheLeftoverSweepAnswersWhileDriveStillStalls) {
    SpeedTestFixture s;
    // The sweep's listing reaches Drive and gets no answer until the test lets it go.
    s.f.google.hold_listings_until(1000, 300s);
    auto answered = std::async(std::launch::async, [&] { return run_cloud_speed_test(s.test.app, s.manager, small(), kSmall); });
    while (s.f.google.listings_in_flight() == 0) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cancel_cloud_speed_test(*s.manager));
    auto result = answered.get();
    // The listing is still held after the answer has been received, which proves that the cancel
    // did not wait for it. Lifting the hold first would make this check meaningless.
    EXPECT_EQ(s.f.google.listings_in_flight(), 1u) << "the answer waited for Drive";
    s.f.google.hold_listings_until(0, 0ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Test de viteză anulat");
    // The sweep announces no phase of its own, so a cancel during it leaves "latency" as the last
    // one.
    EXPECT_EQ(s.phases(), std::vector<std::string>{"latency"});
    EXPECT_EQ(s.f.google.sessions_opened(), 0u);
    EXPECT_EQ(s.logged("WARN"), std::vector<std::string>{"Test viteză Drive eșuat: runtime error: Test de viteză anulat"});
    EXPECT_TRUE(s.slot_is_free());
}

TEST(CloudSpeedTest, ACancelWhileTheTokenIsRefreshedAnswersWhileGoogleStillHoldsIt) {
    SpeedTestFixture s;
    // The first call of the test refreshes the token, and Google does not answer.
    s.f.sign_in_with_held_refresh(SpeedTestFixture::kDrive);
    s.client->endpoints.token_timeout = s.f.client->endpoints.token_timeout;
    auto answered = std::async(std::launch::async, [&] { return run_cloud_speed_test(s.test.app, s.manager, small(), kSmall); });
    while (s.f.google.tokens_in_flight() == 0) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cancel_cloud_speed_test(*s.manager));
    auto result = answered.get();
    // As with the held listing, the count is read before the hold is lifted: one refresh still
    // unanswered shows that the run gave up waiting for it.
    EXPECT_EQ(s.f.google.tokens_in_flight(), 1u) << "the answer waited for Google";
    s.f.google.hold_tokens(0ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Test de viteză anulat");
    EXPECT_EQ(s.f.google.requests_to("/token").size(), 1u) << "neither the code nor a second refresh was tried";
    EXPECT_TRUE(s.f.google.requests_to("/drive/v3/files").empty());
    // Without a token no Drive call can be made, so the latency phase was announced but none of
    // its probes went out.
    EXPECT_TRUE(s.f.google.requests_to("/drive/v3/about").empty());
    EXPECT_EQ(s.phases(), std::vector<std::string>{"latency"});
    EXPECT_EQ(s.logged("WARN"), std::vector<std::string>{"Test viteză Drive eșuat: runtime error: Test de viteză anulat"});
    EXPECT_TRUE(s.slot_is_free());
}

// The same cancel during a back-off gives different texts: the sweep reports the test's own cancel
// message, an upload session the one of the transfer.
TEST(CloudSpeedTest, ACancelWithTheNetworkDownEndsTheWaitsAtOnce) {
    const struct {
        const char* where;
        std::string path;
        std::string method;
        std::string error;
    } cases[] = {
        {"the sweep", "/drive/v3/files", "GET", "runtime error: Test de viteză anulat"},
        {"the upload session", "/upload/drive/v3/files", "POST", "runtime error: Transfer cloud anulat"},
    };
    for (const auto& c : cases) {
        SpeedTestFixture s;
        // Seven failures last for a whole series, one request and six repeats, so without the
        // cancel the back-off would go on through all its waits.
        s.f.google.script(c.path, std::vector<Reply>(7, Reply{0, {}, true, c.method}));
        // The first wait of the back-off is where the cancel comes.
        s.f.sleeper->on_sleep = [&](std::size_t) { (void)cancel_cloud_speed_test(*s.manager); };
        auto result = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
        ASSERT_FALSE(result) << c.where;
        EXPECT_EQ(result.error().display(), c.error) << c.where;
        // The cancel comes in the first wait, so a second entry would mean that the loop carried
        // on without looking at it.
        EXPECT_EQ(s.f.sleeper->sleeps().size(), 1u) << c.where << ": the back-off went on after the cancel";
        EXPECT_TRUE(s.f.google.files().empty()) << c.where;
        EXPECT_TRUE(s.slot_is_free());
    }
}

namespace {

using Outage = tarnel::testing::FakeGoogle::Outage;

// Looks for the stem "corupt" in every recorded line, so different endings of the word are found
// too.
bool names_a_corrupt_copy(const SpeedTestFixture& s) {
    for (const auto& line : s.every_line())
        if (line.find("corupt") != std::string::npos) return true;
    return false;
}

}  // namespace

// Drive goes down or stops answering in the middle of a test, and the user cancels: the answer
// comes while Drive is still down or still holds what it was sent; the clean-up follows it (never
// calling the test's files corrupt copies), and what it could not reach the next test removes.
TEST(CloudSpeedTest, ACancelWithDriveDownOrStalledAnswersAtOnceAndTheCleanUpFollows) {
    const struct {
        const char* name;
        Outage outage;
        int from_crossing;   // the chunk body crossing 512 KiB that starts the outage; 0 = before the test
        bool from_download;  // the outage starts while the download runs instead
        std::optional<std::string> error;   // none: the test's result stands
        // "cleanup" is expected only once a file has been completed: a cancel in the single upload
        // leaves nothing finished, while from the parallel upload on the single file exists.
        std::vector<std::string> phases;
    } cases[] = {
        {"stalled in the latency probes", Outage::Stalled, 0, false, "runtime error: Test de viteză anulat", {"latency"}},
        {"down in the single upload", Outage::Down, 1, false, "runtime error: Transfer cloud anulat",
         {"latency", "upload-single"}},
        {"stalled in the single upload", Outage::Stalled, 1, false, "runtime error: Transfer cloud anulat",
         {"latency", "upload-single"}},
        {"down in the parallel upload", Outage::Down, 3, false, "runtime error: Transfer cloud anulat",
         {"latency", "upload-single", "upload-parallel", "cleanup"}},
        {"stalled in the parallel upload", Outage::Stalled, 3, false, "runtime error: Transfer cloud anulat",
         {"latency", "upload-single", "upload-parallel", "cleanup"}},
        {"stalled before the download", Outage::Stalled, 4, false, "runtime error: Test anulat",
         {"latency", "upload-single", "upload-parallel", "download", "cleanup"}},
        {"stalled in the clean-up", Outage::Stalled, 0, true, std::nullopt,
         {"latency", "upload-single", "upload-parallel", "download", "cleanup"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeedTestFixture s;
        // One stream, 32 MiB: two chunks in each upload, so an outage that starts during the first
        // chunk meets the second.
        const speedtest::SpeedTestTuning tuning{.test_bytes = 32 * kMiB, .streams = 1};
        std::atomic<int> crossings{0};
        if (c.from_crossing > 0)
            s.f.google.on_chunk_bytes(512 * 1024, [&] {
                // With 16 MiB chunks, 32 MiB gives crossings 1 and 2 to the single upload and 3
                // and 4 to the only parallel stream. Crossing 3 therefore leaves one more chunk to
                // meet the outage, while 4 is the last chunk and the download is the first to meet
                // it.
                if (++crossings == c.from_crossing) s.f.google.set_outage(c.outage);
            });
        if (c.from_download) s.f.google.on_stored_media_bytes(64 * 1024, [&] { s.f.google.set_outage(c.outage); });
        if (c.from_crossing == 0 && !c.from_download) s.f.google.set_outage(c.outage);

        auto answered = std::async(std::launch::async, [&] {
            return run_cloud_speed_test(s.test.app, s.manager, small(true), tuning);
        });
        // Drive has been reached and holds (or has refused) a request of the test.
        while (s.f.google.outage_requests().empty() && answered.wait_for(5ms) != std::future_status::ready) {}
        // A stalled Drive must really hold a request before the cancel, or the check that one is
        // still held afterwards would prove nothing. A Drive that is down refuses at once, so
        // there is nothing to wait for.
        if (c.outage == Outage::Stalled)
            while (s.f.google.stalled_in_flight() == 0 && answered.wait_for(5ms) != std::future_status::ready) {}
        ASSERT_NE(answered.wait_for(0ms), std::future_status::ready) << "the test ended before the outage";
        EXPECT_TRUE(cancel_cloud_speed_test(*s.manager));
        // Without the cancel a stalled request would wait as long as Drive; a generous bound only.
        // The answer must come while Drive is still down or stalled: the outage ends after it.
        const bool in_time = answered.wait_for(20s) == std::future_status::ready;
        // Read before the outage ends, because ending it releases the held requests.
        const std::size_t still_stalled = s.f.google.stalled_in_flight();
        // Lifted before any assertion can leave the test: the destructor of a future from
        // std::async waits for its task, which could otherwise stay stalled.
        s.f.google.set_outage(Outage::None);
        ASSERT_TRUE(in_time) << "the cancel waited for Drive";
        auto result = answered.get();
        if (c.outage == Outage::Stalled) {
            EXPECT_GT(still_stalled, 0u) << "the answer waited for Drive";
        }
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), *c.error);
        } else {
            // In the clean-up case the measurement was complete when the cancel came, so the
            // result is kept and only the wait for the deletions is cut short.
            EXPECT_TRUE(result) << result.error().display();
        }
        s.wait_for_the_clean_up();
        EXPECT_EQ(s.phases(), c.phases);
        EXPECT_FALSE(names_a_corrupt_copy(s)) << "the test's own files called corrupt copies";

        // Detaches both hooks so that the following run cannot start the outage again.
        s.f.google.on_chunk_bytes(0, {});
        s.f.google.on_stored_media_bytes(0, {});
        // A plain run follows, whose sweep has to pick up whatever the outage kept the clean-up
        // from deleting.
        auto next = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
        ASSERT_TRUE(next) << next.error().display();
        EXPECT_TRUE(s.f.google.files().empty()) << "the next test removes what this one left";
    }
}

// A cancelled test is over for the user at once: a new one starts while the cancelled one's
// files are still being deleted, and each test deletes only its own files.
TEST(CloudSpeedTest, ATestStartedRightAfterACancelRunsBesideTheCancelledOnesCleanUp) {
    const struct {
        const char* name;
        bool in_the_upload;  // cancelled while the uploads run (it fails), else during the clean-up
    } cases[] = {
        {"cancelled in the uploads", true},
        {"cancelled in the clean-up", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeedTestFixture s;
        // A clean-up that Drive keeps waiting, long enough for the whole of the next test.
        const speedtest::SpeedTestTuning tuning{.test_bytes = 2 * kMiB, .streams = 2, .delete_limit = 300s};
        // Deletions wait until released and their limit is 300 s, so the first test's files stay
        // in place throughout the second test.
        s.f.google.hold_deletions(true);
        std::atomic<int> crossings{0};
        if (c.in_the_upload) {
            s.f.google.on_chunk_bytes(512 * 1024, [&] {
                // The first crossing is the single upload, the second comes from a parallel
                // stream. The cancel thus finds at least one finished file, which the clean-up
                // needs in order to have something to delete.
                if (++crossings == 2) {
                    EXPECT_TRUE(cancel_cloud_speed_test(*s.manager));
                }
            });
        }
        auto first = std::async(std::launch::async, [&] { return run_cloud_speed_test(s.test.app, s.manager, small(), tuning); });
        if (!c.in_the_upload) {
            while (s.f.google.deletions_waiting() == 0 && first.wait_for(5ms) != std::future_status::ready) {}
            EXPECT_TRUE(cancel_cloud_speed_test(*s.manager));
        }
        // 60 s is well under the 300 s deletion limit, so an answer that waited for the held
        // deletions would miss it.
        ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the cancel waited for the clean-up";
        auto cancelled = first.get();
        if (c.in_the_upload) {
            ASSERT_FALSE(cancelled);
            EXPECT_THAT(cancelled.error().display(), ::testing::EndsWith("anulat"));
        } else {
            EXPECT_TRUE(cancelled) << cancelled.error().display();
        }
        s.f.google.on_chunk_bytes(0, {});
        // Measured while deletions are held, as the base for telling when the second test has
        // added files of its own.
        const std::size_t left_by_the_first = s.f.google.files().size();
        ASSERT_GT(left_by_the_first, 0u);

        // The next test runs to its own clean-up while the first one's deletion still waits.
        auto second = std::async(std::launch::async, [&] { return run_cloud_speed_test(s.test.app, s.manager, small(), tuning); });
        // A generous bound only: a test that waits on the first one's files never gets there.
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        const auto waits = [&] {
            return second.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up;
        };
        // More files than the first test left means the second has started and is uploading; two
        // waiting deletions then mean that both clean-ups stand side by side.
        while (s.f.google.files().size() <= left_by_the_first && waits()) {}
        while (s.f.google.deletions_waiting() < 2 && waits()) {}
        EXPECT_GE(s.f.google.deletions_waiting(), 2u) << "the next test did not reach its own clean-up";
        // Must be read before the release. A second test that is over while deletions are still
        // held, and has failed, was turned away instead of running, and the next assertion shows
        // its error.
        const bool refused = second.wait_for(0ms) == std::future_status::ready;
        s.f.google.hold_deletions(false);
        auto result = second.get();
        ASSERT_FALSE(refused && !result) << result.error().display();
        EXPECT_TRUE(result) << result.error().display();
        s.wait_for_the_clean_up();
        EXPECT_TRUE(s.f.google.files().empty());
        std::map<std::string, int> deletions;
        for (const auto& seen : s.f.google.requests())
            if (seen.method == "DELETE") ++deletions[seen.path];
        // One deletion for each path shows that the second test's sweep left alone the files which
        // the cancelled test was still deleting.
        for (const auto& [file, times] : deletions) EXPECT_EQ(times, 1) << file << " deleted by both tests";
    }
}

// Started while Drive cannot be reached, the test says so after its own latency probes have
// been refused: nothing else (the sweep of earlier tests' files) backs off before them.
TEST(CloudSpeedTest, AnUnreachableDriveIsToldByTheLatencyProbesAlone) {
    SpeedTestFixture s;
    s.f.google.set_outage(Outage::Down);
    auto result = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with("runtime error: Test latență Google Drive: "))
        << result.error().display();
    // Six waits lie between seven attempts, the first request and six repeats. A sweep running
    // before the probes would add a series of its own, and its listing would appear among the
    // refused requests.
    EXPECT_EQ(s.f.sleeper->sleeps().size(), 6u) << "one series of back-offs";
    EXPECT_EQ(s.f.google.outage_requests(), std::vector<std::string>(7, "GET /drive/v3/about"));
    EXPECT_EQ(s.phases(), std::vector<std::string>{"latency"});
    EXPECT_TRUE(s.slot_is_free());
}

// Drive stops answering once the measurement is over: each deletion gives up in its time, the
// answer is the result while Drive still holds the deletions, and the next test's sweep takes
// the files.
TEST(CloudSpeedTest, ACleanUpThatDriveDoesNotAnswerGivesUpEachFileInItsTime) {
    SpeedTestFixture s;
    // The download is answered whole; every request after it stalls.
    s.f.google.on_stored_media_bytes(64 * 1024, [&] { s.f.google.set_outage(Outage::Stalled); });
    auto result = run_cloud_speed_test(s.test.app, s.manager, small(true),
                                       {.test_bytes = 2 * kMiB, .streams = 2, .delete_limit = 1s});
    // Read before the outage is lifted. Giving up on a deletion ends the wait for it, not the
    // request that Drive still holds.
    const std::size_t stalled = s.f.google.stalled_in_flight();
    s.f.google.set_outage(Outage::None);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_GT(stalled, 0u) << "the answer waited for Drive";
    EXPECT_TRUE(s.slot_is_free());
    const auto warnings = s.logged("WARN");
    // Three files, the single one and two from the streams, are given up separately after 1 s
    // each, so each has its own warning. Failing to delete them does not turn the result into an
    // error.
    ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
    for (const auto& line : warnings)
        EXPECT_TRUE(line.ends_with(" nu a putut fi șters la timp; îl va șterge următorul test de viteză")) << line;
    EXPECT_EQ(s.f.google.files().size(), 3u);

    s.f.google.on_stored_media_bytes(0, {});
    auto next = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_TRUE(s.f.google.files().empty()) << "the next test removes what this one left";
}

TEST(CloudSpeedTest, AnUploadThatDriveEndsBeforeItsLastByteFailsTheMeasurement) {
    SpeedTestFixture s;
    // The fault meets the first chunk, which is the single upload's: the fake keeps 1 MiB of it
    // and declares the file complete. An upload that Drive accepts short must not be counted as a
    // measured 2 MiB.
    s.f.google.script_chunks({tarnel::testing::FakeGoogle::ChunkFault{.keep_only = kMiB, .finish = true}});
    auto result = run_cloud_speed_test(s.test.app, s.manager, small(), kSmall);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Drive a încheiat upload-ul de test după 1048576 din 2097152 octeți");
    EXPECT_TRUE(s.f.google.files().empty()) << "the short file is deleted";
    EXPECT_TRUE(s.slot_is_free());
}

TEST(CloudSpeedTest, SuccessLogsOneSummaryLine) {
    // The rates use decimal megabytes: 12'345'678 / 1'000'000 gives 12.3, where dividing by 1024 *
    // 1024 would give 11.8. Latency is rounded to whole milliseconds, and without a download the
    // line has no part for it.
    speedtest::SpeedTestResult result{123.4, 16 * kMiB, 16 * kMiB, 12'345'678, 3, 45'678'901, std::nullopt};
    EXPECT_EQ(speed_test_summary(result), "Test viteză Drive: 1 flux 12.3 MB/s, 3 fluxuri 45.7 MB/s, latență 123 ms");
}
