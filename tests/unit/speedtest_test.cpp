#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <latch>
#include <numeric>
#include <thread>

#include "cloud/speedtest/progress.hpp"
#include "cloud/speedtest/run.hpp"
#include "cloud/speedtest/test_data.hpp"
#include "fakes/speed_test_fixture.hpp"

using namespace tarnel;
using namespace tarnel::cloud::speedtest;
using tarnel::testing::SpeedTestFixture;
using Reply = tarnel::testing::FakeGoogle::Reply;
using ChunkFault = tarnel::testing::FakeGoogle::ChunkFault;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t word_at(const char* bytes) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(bytes[i]);
    return word;
}

}  // namespace

TEST(SpeedTestData, XorshiftStarFromStateOneGivesThePublishedWords) {
    char out[16];
    fill_test_data(1, out);
    EXPECT_EQ(word_at(out), 0x47E4CE4B896CDD1Dull);
    EXPECT_EQ(word_at(out + 8), 0xABCFA6A8E079651Dull);
    const unsigned char first[] = {0x1D, 0xDD, 0x6C, 0x89, 0x4B, 0xCE, 0xE4, 0x47};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<unsigned char>(out[i]), first[i]) << i;
}

TEST(SpeedTestData, SeedIsTheWallClockInNanosecondsAndNeverZero) {
    using std::chrono::system_clock;
    const struct {
        system_clock::time_point now;
        std::uint64_t seed;
    } cases[] = {
        {system_clock::time_point{}, 1},
        {system_clock::time_point{std::chrono::seconds(2) + std::chrono::nanoseconds(10)}, 2'000'000'011},
        {system_clock::time_point{std::chrono::seconds(1) + std::chrono::nanoseconds(7)}, 1'000'000'007},
        {system_clock::time_point{-std::chrono::seconds(1)}, 0x9E3779B97F4A7C15ull},
    };
    for (const auto& c : cases) EXPECT_EQ(test_data_seed(c.now), c.seed);
}

TEST(SpeedTestData, OneBufferOfSixteenMebibytesThatDiffersFromRunToRun) {
    const auto first = generate_test_data_blocking();
    std::this_thread::sleep_for(1ms);
    const auto second = generate_test_data_blocking();
    ASSERT_EQ(first->size, 16'777'216u);
    ASSERT_EQ(second->size, 16'777'216u);
    EXPECT_NE(std::string_view(first->data.get(), 4096), std::string_view(second->data.get(), 4096));
    // The generator runs through the whole buffer: its last word is not left unwritten.
    EXPECT_NE(word_at(first->data.get() + first->size - 8), 0u);
}

TEST(SpeedTestRun, TestSizeIsClampedToSixteenAndTwoThousandFortyEightMebibytes) {
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {0, 16 * kMiB}, {16, 16 * kMiB}, {100, 100 * kMiB}, {2048, 2048 * kMiB}, {5000, 2'147'483'648}};
    for (auto [size_mb, bytes] : cases) EXPECT_EQ(speed_test_bytes(size_mb), bytes) << size_mb;
}

TEST(SpeedTestRun, ParallelSharesAreWholeQuarterMebibytesWithTheRestOnTheLastStream) {
    const struct {
        std::uint64_t test_bytes;
        std::uint32_t streams;
        std::vector<std::uint64_t> shares;
    } cases[] = {
        {16 * kMiB, 2, {8'388'608, 8'388'608}},
        {16 * kMiB, 6, {2'621'440, 2'621'440, 2'621'440, 2'621'440, 2'621'440, 3'670'016}},
        {1024 * kMiB, 6, {178'782'208, 178'782'208, 178'782'208, 178'782'208, 178'782'208, 179'830'784}},
        {2048 * kMiB, 4, {536'870'912, 536'870'912, 536'870'912, 536'870'912}},
        {100 * kMiB, 3, {34'865'152, 34'865'152, 35'127'296}},
    };
    for (const auto& c : cases) {
        const auto shares = parallel_shares(c.test_bytes, c.streams);
        EXPECT_EQ(shares, c.shares) << c.test_bytes << " / " << c.streams;
        EXPECT_EQ(std::accumulate(shares.begin(), shares.end(), std::uint64_t{0}), c.test_bytes);
        for (std::size_t i = 0; i + 1 < shares.size(); ++i) EXPECT_EQ(shares[i] % (256 * 1024), 0u);
    }
}

TEST(SpeedTestRun, ResultKeepsItsKeyOrderAndWritesMissingOrInfiniteSpeedsAsNull) {
    SpeedTestResult result{123.4, 16 * kMiB, 16 * kMiB, 12'345'678, 3, 45'678'901, std::nullopt};
    EXPECT_EQ(to_json(result).dump(),
              R"({"latencyMs":123.4,"testBytes":16777216,"chunkBytes":16777216,"singleStreamBytesPerSec":12345678.0,)"
              R"("parallelStreams":3,"parallelBytesPerSec":45678901.0,"downloadBytesPerSec":null})");
    result.download_bytes_per_sec = INFINITY;
    result.parallel_bytes_per_sec = NAN;
    const Json json = to_json(result);
    EXPECT_TRUE(json["downloadBytesPerSec"].is_null());
    EXPECT_TRUE(json["parallelBytesPerSec"].is_null());
    result.download_bytes_per_sec = 5.5;
    EXPECT_EQ(to_json(result)["downloadBytesPerSec"], 5.5);
}

TEST(SpeedTestRun, SpeedOfAnIntervalThatIsNotPositiveIsZero) {
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(bytes_per_second(1000, t, t), 0.0);
    EXPECT_EQ(bytes_per_second(1000, t, t - 1s), 0.0);
    EXPECT_DOUBLE_EQ(bytes_per_second(1000, t, t + 500ms), 2000.0);
}

TEST(SpeedTestProgress, CountsAreHeldToTheTotalWhileTheSpeedUsesTheWholeCount) {
    const struct {
        std::int64_t counted;
        std::uint64_t total;
        double elapsed;
        std::uint64_t done;
        double speed;
    } cases[] = {
        {20'000'000, 16'777'216, 2.0, 16'777'216, 10'000'000.0},
        {-5, 16'777'216, 1.0, 0, 0.0},
        {1000, 16'777'216, 0.0, 1000, 0.0},
        {0, 0, 3.0, 0, 0.0},
        {4096, 8192, 0.5, 4096, 8192.0},
    };
    for (const auto& c : cases) {
        const auto p = speed_test_progress(SpeedTestPhase::UploadSingle, c.counted, c.total, c.elapsed);
        EXPECT_EQ(p.bytes_done, c.done) << c.counted;
        EXPECT_EQ(p.bytes_total, c.total);
        EXPECT_DOUBLE_EQ(p.speed_bytes_per_sec, c.speed) << c.counted;
    }
    EXPECT_EQ(to_json(speed_test_progress(SpeedTestPhase::UploadParallel, 5, 10, 1.0)).dump(),
              R"({"phase":"upload-parallel","bytesDone":5,"bytesTotal":10,"speedBytesPerSec":5.0})");
}

TEST(SpeedTestProgress, ReporterSendsAtOnceThenEveryQuarterSecondAndAtMostOnceAfterTheStop) {
    tarnel::testing::TestApp t;
    auto reporter = start_speed_test_reporter(t.app, SpeedTestPhase::Download, 1000);
    reporter.progress()(300);
    reporter.progress()(-100);
    std::this_thread::sleep_for(700ms);
    reporter.stop();
    const std::size_t at_stop = t.payloads(kEventSpeedTestProgress).size();
    std::this_thread::sleep_for(600ms);
    const auto events = t.payloads(kEventSpeedTestProgress);
    ASSERT_GE(at_stop, 2u) << "one at once and at least one tick in 700 ms";
    EXPECT_LE(events.size(), at_stop + 1);
    EXPECT_EQ(events.back()["phase"], "download");
    EXPECT_EQ(events.back()["bytesDone"], 200);
    EXPECT_EQ(events.back()["bytesTotal"], 1000);
    EXPECT_GT(events.back()["speedBytesPerSec"].get<double>(), 0.0);
}

TEST(SpeedTestProgress, PhaseStoppedBeforeItsTickerRunsSendsExactlyOneEvent) {
    tarnel::testing::TestApp t;
    // Both task workers are held, so the ticker cannot run before the stop.
    std::latch release(1);
    std::latch held(2);
    for (int i = 0; i < 2; ++i) t.runtime.spawn([&] { held.count_down(); release.wait(); });
    held.wait();
    {
        auto reporter = start_speed_test_reporter(t.app, SpeedTestPhase::Latency, 0);
    }
    release.count_down();
    std::this_thread::sleep_for(600ms);
    const auto events = t.payloads(kEventSpeedTestProgress);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), R"({"phase":"latency","bytesDone":0,"bytesTotal":0,"speedBytesPerSec":0.0})");
}

namespace {

// The measurement itself, with the test's own size and stream count.
class SpeedTestRunOverFake : public ::testing::Test {
protected:
    SpeedTestFixture s;
    std::shared_ptr<jobs::CancelFlag> cancel = std::make_shared<jobs::CancelFlag>();
    std::vector<std::string> created;

    Result<SpeedTestResult> run(const SpeedTestTuning& tuning, bool download = false,
                                const drive::DriveClient* client = nullptr) {
        const SpeedTestRequest request{SpeedTestFixture::kDrive, 16, download};
        return run_speed_test(s.test.app, client ? *client : *s.client, request, cancel, created, tuning);
    }
    std::vector<std::string> names_of_created() {
        std::vector<std::string> names;
        for (const auto& id : created)
            for (const auto& file : s.f.google.files())
                if (file.id == id) names.push_back(file.name);
        return names;
    }
};

}  // namespace

TEST_F(SpeedTestRunOverFake, UploadsTheSingleAndParallelFilesIntoTheRootWithSpeedsOfWhatWasSent) {
    auto result = run({.test_bytes = 3 * kMiB, .streams = 3});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->test_bytes, 3 * kMiB);
    EXPECT_EQ(result->chunk_bytes, 16'777'216u);
    EXPECT_EQ(result->parallel_streams, 3u);
    EXPECT_GT(result->single_stream_bytes_per_sec, 0.0);
    EXPECT_GT(result->parallel_bytes_per_sec, 0.0);
    EXPECT_FALSE(result->download_bytes_per_sec);
    EXPECT_EQ(s.phases(), (std::vector<std::string>{"latency", "upload-single", "upload-parallel"}));

    const auto names = names_of_created();
    ASSERT_EQ(names.size(), 4u);
    const std::string run_id = names[0].substr(19, 32);
    EXPECT_EQ(names[0], ".quorvel-speedtest-" + run_id + "-single.bin");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(names[1 + i], ".quorvel-speedtest-" + run_id + "-p" + std::to_string(i) + ".bin");
    EXPECT_EQ(run_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::map<std::string, std::string> size_of;
    for (const auto& file : s.f.google.files()) {
        // No folder named (below): Drive puts the file in the root of My Drive.
        EXPECT_EQ(file.parents, std::vector<std::string>{"root"}) << file.name;
        EXPECT_EQ(file.mime_type, "application/octet-stream");
        size_of[file.name] = *file.size;
    }
    for (const auto& seen : s.f.google.requests_to(s.f.google.upload_path()))
        if (seen.method == "POST") {
            EXPECT_FALSE(Json::parse(seen.body).contains("parents")) << seen.body;
        }
    EXPECT_EQ(size_of[names[0]], std::to_string(3 * kMiB));
    EXPECT_EQ(size_of[names[1]], "1048576");
    EXPECT_EQ(size_of[names[3]], "1048576");
    EXPECT_TRUE(s.f.google.requests_to("/drive/v3/files/" + created[0]).empty()) << "no download asked for";
    for (const auto& about : s.f.google.requests_to("/drive/v3/about"))
        EXPECT_EQ(about.params.find("fields")->second, "kind");
}

TEST_F(SpeedTestRunOverFake, LargeFilesGoInChunksOfTheBuffersLength) {
    auto result = run({.test_bytes = 40 * kMiB, .streams = 2});
    ASSERT_TRUE(result) << result.error().display();
    std::vector<std::string> ranges;
    for (const auto& put : s.f.google.requests_to("/upload/drive/v3/files"))
        if (put.method == "PUT") ranges.push_back(put.content_range);
    ASSERT_GE(ranges.size(), 3u);
    EXPECT_EQ(ranges[0], "bytes 0-16777215/41943040");
    EXPECT_EQ(ranges[1], "bytes 16777216-33554431/41943040");
    EXPECT_EQ(ranges[2], "bytes 33554432-41943039/41943040");
}

TEST_F(SpeedTestRunOverFake, LatencyIsTheMedianOfFiveProbesWithoutTheWarmUp) {
    // Each probe takes what the hook adds to the manual clock: the warm-up is the slowest.
    const std::vector<std::chrono::milliseconds> takes = {900ms, 50ms, 10ms, 40ms, 20ms, 30ms};
    std::atomic<std::size_t> probe{0};
    s.f.google.on_about([&] { s.f.clock->advance(takes[std::min(probe++, takes.size() - 1)]); });
    auto result = run({.test_bytes = kMiB, .streams = 2}, false, s.f.client.get());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(probe.load(), 6u);
    EXPECT_DOUBLE_EQ(result->latency_ms, 30.0);
    EXPECT_EQ(result->single_stream_bytes_per_sec, 0.0) << "no time passed on the manual clock: 0, not infinite";
}

TEST_F(SpeedTestRunOverFake, FailingStreamsReportTheLowestIndexAndKeepTheOthersFiles) {
    const struct {
        std::vector<std::string> refused;
        std::string error;
        std::vector<std::string> kept;   // the suffixes of the created files, in order
    } cases[] = {
        {{"-p1.bin"}, "p1 refused", {"-single.bin", "-p0.bin", "-p2.bin"}},
        {{"-p2.bin", "-p1.bin"}, "p1 refused", {"-single.bin", "-p0.bin"}},
    };
    for (const auto& c : cases) {
        SpeedTestFixture fresh;
        for (const auto& suffix : c.refused)
            fresh.f.google.refuse_uploads_named(suffix, Reply{403, suffix.substr(1, 2) + " refused"});
        std::vector<std::string> ids;
        auto result = run_speed_test(fresh.test.app, *fresh.client, {SpeedTestFixture::kDrive, 16, true}, cancel, ids,
                                     {.test_bytes = 3 * kMiB, .streams = 3});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(),
                  "runtime error: Inițiere upload Google Drive: HTTP 403 Forbidden — " + c.error);
        ASSERT_EQ(ids.size(), c.kept.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            bool found = false;
            for (const auto& file : fresh.f.google.files())
                if (file.id == ids[i]) found = file.name.ends_with(c.kept[i]);
            EXPECT_TRUE(found) << ids[i] << " should be the" << c.kept[i] << " file";
        }
        EXPECT_EQ(fresh.phases().back(), "upload-parallel") << "no download after a failed phase";
    }
}

TEST_F(SpeedTestRunOverFake, UploadFailuresEndTheRunWithTheirOwnText) {
    const struct {
        ChunkFault fault;
        std::string error;
    } cases[] = {
        {ChunkFault{.status = 404}, "runtime error: Sesiunea de upload a expirat în timpul testului"},
        {ChunkFault{.status = 400, .body = "bad"}, "runtime error: Eroare upload chunk Google Drive: HTTP 400 Bad Request — bad"},
    };
    for (const auto& c : cases) {
        SpeedTestFixture fresh;
        fresh.f.google.script_chunks({c.fault});
        std::vector<std::string> ids;
        auto result = run_speed_test(fresh.test.app, *fresh.client, {SpeedTestFixture::kDrive, 16, false}, cancel, ids,
                                     {.test_bytes = kMiB, .streams = 2});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.error);
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(fresh.f.google.sessions_opened(), 1u) << "an expired session is not reopened";
    }
}

TEST_F(SpeedTestRunOverFake, CancelDuringLatencyStopsBeforeTheNextProbe) {
    std::atomic<int> probes{0};
    s.f.google.on_about([&] {
        if (++probes == 3) cancel->raise();
    });
    auto result = run({.test_bytes = kMiB, .streams = 2});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Test de viteză anulat");
    EXPECT_EQ(probes.load(), 3);
    EXPECT_EQ(s.f.google.sessions_opened(), 0u);
    EXPECT_EQ(s.phases(), std::vector<std::string>{"latency"});
}

TEST_F(SpeedTestRunOverFake, ACancelWhileALatencyProbeHangsEndsTheTestWithinTwoSeconds) {
    // The server takes the probe and never answers until the test is over.
    auto released = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> probes{0};
    s.f.google.on_about([&probes, released] {
        if (++probes != 2) return;
        for (int i = 0; i < 3000 && !*released; ++i) std::this_thread::sleep_for(10ms);
    });
    auto running = std::async(std::launch::async, [&] { return run({.test_bytes = kMiB, .streams = 2}); });
    while (probes.load() < 2) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel->raise();
    const bool ended = running.wait_for(2s) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - cancelled_at;
    *released = true;
    ASSERT_TRUE(ended) << "still running 2 s after the cancel";
    EXPECT_LT(waited, 2s);
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "runtime error: Test de viteză anulat");
    EXPECT_EQ(s.f.google.sessions_opened(), 0u);
}
