/*
 * Measures a Google Drive connection in phases: latency, one upload stream, several streams at
 * once and, on request, a download. run_speed_test runs them in this order and looks at the cancel
 * flag between them; the first failure ends the run with no partial result. Each phase lives in
 * its own block, whose reporter counts the bytes and stops when the block ends. Ids of uploaded
 * files go into the caller's list as soon as their phase knows them, so after a failure the caller
 * still has them; no file is deleted here.
 */
#include "cloud/speedtest/run.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "cloud/speedtest/progress.hpp"
#include "cloud/speedtest/test_data.hpp"
#include "drive/request_policy.hpp"
#include "transfer/batch_uploads.hpp"
#include "util/uuid.hpp"

namespace tarnel::cloud::speedtest {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kShareUnit = 256 * 1024;
constexpr int kLatencyProbes = 5;
constexpr const char* kLatencyLabel = "Test latență Google Drive";
constexpr const char* kDownloadLabel = "Test descărcare Google Drive";

using Instant = std::chrono::steady_clock::time_point;

// Without its four dashes the UUID is 32 hex digits. All uploads of a run carry this id in their
// names, with "-single" or "-p0", "-p1" and so on after it to tell them apart.
std::string new_run_id() {
    std::string id = util::new_uuid_v4();
    std::erase(id, '-');
    return id;
}

// The uploads see the measurement's cancel flag and may wait for a lost connection; nobody can
// pause them, and the states they report go nowhere.
jobs::JobProgressReporter job_control(app::App& app, const std::shared_ptr<jobs::CancelFlag>& cancel) {
    jobs::JobProgressReporter job(app, nullptr, cancel, std::make_shared<jobs::TransferControl>(), "", "");
    job.state = [](std::uint8_t) {};
    return job;
}

// JSON has no notation for NaN or infinity, so such a value is sent as null.
Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The median of five timed probes, after one warm-up probe that opens the connection. A cancel
// ends it within about a second, also while a probe waits for a server that sends nothing.
Result<double> measure_latency(const drive::DriveClient& client, const std::string& instance_id,
                               const jobs::CancelFlag& cancel) {
    const std::string about = client.endpoints.api_base + "/drive/v3/about";
    const auto stop = [&cancel] { return cancel.is_raised(); };
    // The flag is read again after the request because a cancel can make the request itself fail.
    // The cancel then wins, and the caller gets the cancellation text rather than a network error.
    const auto probe = [&]() -> Result<> {
        if (cancel.is_raised()) return fail_runtime(kSpeedTestCancelled);
        auto reply = drive::ping_drive(client, instance_id, kLatencyLabel, about, stop);
        if (cancel.is_raised()) return fail_runtime(kSpeedTestCancelled);
        if (!reply) return fail(reply.error());
        return {};
    };
    if (auto warm = probe(); !warm) return fail(warm.error());
    std::vector<std::chrono::nanoseconds> samples;
    for (int i = 0; i < kLatencyProbes; ++i) {
        const Instant before = client.services.clock->now();
        if (auto timed = probe(); !timed) return fail(timed.error());
        // If the clock is seen to step back, the sample is held at zero rather than entering the
        // sort as a negative time.
        samples.push_back(std::max(client.services.clock->now() - before, Instant::duration::zero()));
    }
    std::sort(samples.begin(), samples.end());
    // With five sorted samples the index is 5 / 2 = 2, the middle one. For 40, 42, 45, 60 and 900
    // ms the result is 45, while an average would be 217.4 because of one slow probe.
    return std::chrono::duration<double, std::milli>(samples[samples.size() / 2]).count();
}

// Reads the file's content and drops it as it comes. The speed counts the bytes that arrived;
// a body shorter than the test file fails, so a cut-off download never shows a speed.
Result<double> measure_download(const drive::DriveClient& client, const std::string& instance_id,
                                const std::string& file_id, const jobs::CancelFlag& cancel,
                                const jobs::ProgressCallback& progress, std::uint64_t expected) {
    // The id becomes part of the URL path below, so it is checked before a request is built from
    // it.
    if (auto valid = drive::validate_drive_id(file_id); !valid) return fail(valid.error());
    // Shared by reference between the sink, the stop check and the request builder, so those
    // callbacks must not run after this function returns.
    struct Received {
        std::uint64_t bytes = 0;
        bool started = false;
        bool cancelled = false;
    } received;
    const util::BodySink sink{
        .write = [&](std::string_view piece) -> std::expected<void, std::string> {
            received.started = true;
            if (cancel.is_raised()) {
                received.cancelled = true;
                // Returning an error breaks off the transfer. The flag set just before keeps the
                // reason, so the code after the request need not guess it from the error it gets.
                return std::unexpected(std::string(kDownloadCancelled));
            }
            received.bytes += piece.size();
            progress(static_cast<std::int64_t>(piece.size()));
            return {};
        },
    };
    // Timing begins before the request, so the wait for the first byte and any repeated attempt
    // lower the speed.
    const Instant start = client.services.clock->now();
    const auto stop = [&] {
        if (cancel.is_raised()) received.cancelled = true;
        return received.cancelled;
    };
    auto reply = drive::send_drive_request(
        client, instance_id, kDownloadLabel, nullptr,
        [&](const std::string&) {
            // Each request starts from zero, so bytes of a broken attempt are not added to the
            // next: 10 MiB lost and then 16 MiB complete count as 16, not 26. Progress already
            // reported is not taken back, but the display caps it at the total. Clearing the
            // cancel mark is harmless, since the stop check reads the flag again.
            received = {};
            return util::HttpRequest{
                .url = client.endpoints.api_base + "/drive/v3/files/" + file_id,
                .query = {{"alt", "media"}, {"supportsAllDrives", "true"}},
                .body_sink = &sink,
                .abort_when = stop,
            };
        },
        {}, stop);
    if (!reply) {
        // The order matters: a cancel also arrives as a failed reply, so it is tested first. A
        // failure before any content is passed on unchanged, and one in the middle of the content
        // gets the download prefix.
        if (received.cancelled) return fail_runtime(kDownloadCancelled);
        if (!received.started) return fail(reply.error());
        const auto* text = std::get_if<RuntimeError>(&reply.error().value());
        return fail_runtime("Eroare test descărcare: " + (text ? text->text : reply.error().display()));
    }
    const Instant end = client.services.clock->now();
    if (received.bytes < expected)
        return fail_runtime(fmt::format("Descărcarea de test s-a încheiat după {} din {} octeți", received.bytes,
                                        expected));
    return bytes_per_second(received.bytes, start, end);
}

// Every stream at once, each on its own thread (the uploads block while they send); returns
// when all have ended, successfully or not.
std::vector<Result<drive::TestUpload>> upload_streams(const drive::DriveClient& client,
                                                       const std::string& instance_id, const std::string& run_id,
                                                       const drive::SharedChunk& data,
                                                       const jobs::JobProgressReporter& job,
                                                       const jobs::ProgressCallback& progress,
                                                       const std::vector<std::uint64_t>& shares) {
    // Each slot starts as a failure, so a stream that never wrote its outcome cannot pass for a
    // success. Threads write without a lock because each has its own slot and the vector keeps its
    // size while they run.
    std::vector<Result<drive::TestUpload>> outcomes(shares.size(), fail_runtime("Fluxul de upload nu a rulat"));
    std::vector<std::thread> running;
    // Reserved before the first thread starts: if growing the vector threw later, running threads
    // would be destroyed unjoined, which terminates the program.
    running.reserve(shares.size());
    for (std::size_t i = 0; i < shares.size(); ++i) {
        // The index is captured by value because the loop changes it. Everything else is captured
        // by reference, which holds because the threads are joined before this function returns.
        auto stream = [&, i] {
            // An exception that leaves a thread's function terminates the program, so it is turned
            // into this stream's failure.
            try {
                outcomes[i] = upload_test_stream(client, instance_id,
                                                 fmt::format("{}{}-p{}.bin", kTestFilePrefix, run_id, i), data, job,
                                                 progress, shares[i]);
            } catch (const std::exception& e) {
                outcomes[i] = fail_runtime(std::string("Fluxul de upload s-a oprit neașteptat: ") + e.what());
            }
        };
        // When the system refuses another thread, only this stream fails. Those already running
        // continue and are joined below.
        try {
            running.emplace_back(stream);
        } catch (const std::system_error& e) {
            outcomes[i] = fail_runtime(std::string("Nu s-a putut porni fluxul de upload: ") + e.what());
        }
    }
    for (auto& thread : running) thread.join();
    return outcomes;
}

Result<drive::SharedChunk> make_test_data(app::App& app) {
    auto pending = app.runtime.spawn_blocking(generate_test_data_blocking);
    // An exception while waiting for the data becomes an ordinary failure, so the caller needs no
    // handler of its own.
    try {
        return pending.get();
    } catch (const std::exception& e) {
        return fail_runtime(std::string("Generare date test eșuată: ") + e.what());
    }
}

}  // namespace

Json to_json(const SpeedTestResult& result) {
    Json json = Json::object();
    json["latencyMs"] = number_or_null(result.latency_ms);
    json["testBytes"] = result.test_bytes;
    json["chunkBytes"] = result.chunk_bytes;
    json["singleStreamBytesPerSec"] = number_or_null(result.single_stream_bytes_per_sec);
    json["parallelStreams"] = result.parallel_streams;
    json["parallelBytesPerSec"] = number_or_null(result.parallel_bytes_per_sec);
    // Null stands both for a download that was not measured and for a speed that is not finite.
    json["downloadBytesPerSec"] =
        result.download_bytes_per_sec ? number_or_null(*result.download_bytes_per_sec) : Json(nullptr);
    return json;
}

// A request for 5 gives 16 MiB and one for 5000 gives 2048 MiB. The product is computed in 64
// bits. A size set through the tuning does not pass through this clamp.
std::uint64_t speed_test_bytes(std::uint32_t size_mb) { return std::clamp<std::uint64_t>(size_mb, 16, 2048) * kMiB; }

std::vector<std::uint64_t> parallel_shares(std::uint64_t test_bytes, std::uint32_t streams) {
    // Zero streams would divide by zero below, and streams - 1 would wrap round.
    if (streams == 0) return {};
    // Shares are rounded down to whole 256 KiB units and the last stream takes the rest. 16 MiB is
    // 64 units, so three streams get 21, 21 and 22.
    const std::uint64_t per = std::max<std::uint64_t>(test_bytes / streams / kShareUnit, 1) * kShareUnit;
    std::vector<std::uint64_t> shares(streams - 1, per);
    const std::uint64_t given = per * (streams - 1);
    // The comparison comes before the subtraction because an unsigned difference would wrap. Each
    // stream gets at least one unit, so a tiny test grows: 256 KiB over four streams becomes four
    // shares of 256 KiB, 1 MiB in all.
    shares.push_back(std::max(test_bytes > given ? test_bytes - given : 0, kShareUnit));
    return shares;
}

double bytes_per_second(std::uint64_t bytes, Instant start, Instant end) {
    // No elapsed time gives 0 instead of a division by zero: 16 MiB in 2 s is 8388608 bytes per
    // second, in 0 s it is 0.
    if (end <= start) return 0.0;
    return static_cast<double>(bytes) / std::chrono::duration<double>(end - start).count();
}

Result<drive::TestUpload> upload_test_stream(const drive::DriveClient& client, const std::string& instance_id,
                                              std::string name, const drive::SharedChunk& data,
                                              const jobs::JobProgressReporter& job,
                                              jobs::ProgressCallback progress, std::uint64_t size) {
    return drive::upload_test_file(client, instance_id, name, data, job, progress, size);
}

Result<SpeedTestResult> run_speed_test(app::App& app, const drive::DriveClient& client,
                                       const SpeedTestRequest& request,
                                       const std::shared_ptr<jobs::CancelFlag>& cancel,
                                       std::vector<std::string>& created_file_ids, const SpeedTestTuning& tuning,
                                       const std::function<void()>& once_reachable) {
    const std::string& instance = request.instance_id;
    SpeedTestResult result;
    result.test_bytes = tuning.test_bytes.value_or(speed_test_bytes(request.size_mb));
    result.parallel_streams = tuning.streams.value_or(
        static_cast<std::uint32_t>(transfer::upload_permit_count(::sysconf(_SC_NPROCESSORS_ONLN))));
    result.chunk_bytes = kTestDataBytes;
    const jobs::JobProgressReporter job = job_control(app, cancel);
    const std::string run_id = new_run_id();
    // Made before the first phase so that its cost falls into none of the measured times. Every
    // upload sends from this same data.
    auto data = make_test_data(app);
    if (!data) return fail(data.error());

    {
        // Leaving the block destroys the reporter, which joins its ticker, so this phase's last
        // event is out before the next phase sends its first. The total is 0 because no bytes are
        // counted here.
        SpeedTestReporter reporter = start_speed_test_reporter(app, SpeedTestPhase::Latency, 0);
        auto latency = measure_latency(client, instance, *cancel);
        if (!latency) return fail(latency.error());
        result.latency_ms = *latency;
    }
    if (cancel->is_raised()) return fail_runtime(kSpeedTestCancelled);
    // Runs once the probes have been answered and before the first file is uploaded. The flag is
    // read again afterwards because a cancel may come in while the callback runs.
    if (once_reachable) {
        once_reachable();
        if (cancel->is_raised()) return fail_runtime(kSpeedTestCancelled);
    }

    {
        SpeedTestReporter reporter = start_speed_test_reporter(app, SpeedTestPhase::UploadSingle, result.test_bytes);
        auto single = drive::upload_test_file(client, instance, fmt::format("{}{}-single.bin", kTestFilePrefix, run_id),
                                               *data, job, reporter.progress(), result.test_bytes);
        if (!single) return fail(single.error());
        // Recorded before anything else can fail, so that a cancel or error in a later phase still
        // leaves the caller this id.
        created_file_ids.push_back(single->file_id);
        result.single_stream_bytes_per_sec = bytes_per_second(single->bytes, single->started, single->finished);
    }
    if (cancel->is_raised()) return fail_runtime(kSpeedTestCancelled);

    {
        SpeedTestReporter reporter =
            start_speed_test_reporter(app, SpeedTestPhase::UploadParallel, result.test_bytes);
        const std::vector<std::uint64_t> shares = parallel_shares(result.test_bytes, result.parallel_streams);
        auto streams = upload_streams(client, instance, run_id, *data, job, reporter.progress(), shares);
        std::optional<AppError> first_failure;
        // The whole list is walked before failing. If the second of three streams broke, the ids
        // of the first and third still reach the caller. The error kept is the first by stream
        // number, not by time.
        for (auto& stream : streams) {
            if (stream) created_file_ids.push_back(stream->file_id);
            else if (!first_failure) first_failure = std::move(stream.error());
        }
        if (first_failure) return fail(std::move(*first_failure));
        // The speed covers the span from the earliest start to the latest finish. Two streams of
        // 10 MiB, running from 0 to 4 s and from 1 to 5 s, give 20 MiB / 5 s = 4 MiB/s, whereas
        // adding their own speeds would give 5.
        std::uint64_t sent = 0;
        Instant earliest = Instant::max();
        Instant latest = Instant::min();
        for (std::size_t i = 0; i < streams.size(); ++i) {
            sent += streams[i]->bytes;
            earliest = std::min(earliest, streams[i]->started);
            latest = std::max(latest, streams[i]->finished);
        }
        // Empty only when the tuning asks for zero streams.
        result.parallel_bytes_per_sec = streams.empty() ? 0.0 : bytes_per_second(sent, earliest, latest);
    }
    if (cancel->is_raised()) return fail_runtime(kSpeedTestCancelled);

    // The list must be empty when the run begins: front() is then the single-stream file, which
    // was uploaded with the full test size that the download expects. A file from a parallel
    // stream would usually be shorter and fail the length check.
    if (request.include_download && !created_file_ids.empty()) {
        SpeedTestReporter reporter = start_speed_test_reporter(app, SpeedTestPhase::Download, result.test_bytes);
        auto download = measure_download(client, instance, created_file_ids.front(), *cancel, reporter.progress(),
                                         result.test_bytes);
        if (!download) return fail(download.error());
        result.download_bytes_per_sec = *download;
    }
    return result;
}

}  // namespace tarnel::cloud::speedtest
