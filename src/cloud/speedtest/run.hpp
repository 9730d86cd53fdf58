#pragma once
// One measurement of a Drive account: the API's latency, the upload speed of one file, the
// combined speed of several files sent at once, and optionally the download speed. It uploads
// real files through the same resumable routines that copy batches use, so the figures show
// what a transfer can reach; every file it creates is recorded for the caller to delete.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "drive/chunk_upload.hpp"
#include "drive/drive_client.hpp"
#include "drive/speed_probes.hpp"
#include "jobs/control.hpp"
#include "jobs/progress.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace tarnel::cloud::speedtest {

inline constexpr std::string_view kTestFilePrefix = ".quorvel-speedtest-";
inline constexpr const char* kSpeedTestCancelled = "Test de viteză anulat";
inline constexpr const char* kDownloadCancelled = "Test anulat";

struct SpeedTestRequest {
    std::string instance_id;
    std::uint32_t size_mb = 0;
    bool include_download = false;
};

struct SpeedTestResult {
    double latency_ms = 0;
    std::uint64_t test_bytes = 0;
    std::uint64_t chunk_bytes = 0;
    double single_stream_bytes_per_sec = 0;
    std::uint32_t parallel_streams = 0;
    double parallel_bytes_per_sec = 0;
    std::optional<double> download_bytes_per_sec;   // none when not measured
};
// Keys in the answer's order; a number that is not finite is written as null.
[[nodiscard]] Json to_json(const SpeedTestResult& result);

// clamp(sizeMb, 16, 2048) MiB.
[[nodiscard]] std::uint64_t speed_test_bytes(std::uint32_t size_mb);
// Whole 256 KiB units for every stream but the last, which takes the rest (at least 256 KiB).
[[nodiscard]] std::vector<std::uint64_t> parallel_shares(std::uint64_t test_bytes, std::uint32_t streams);
// Bytes over the interval in seconds; 0 when the interval is not positive.
[[nodiscard]] double bytes_per_second(std::uint64_t bytes, std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::time_point end);

// What tests may fix instead of the request's size, the machine's processor count and the time
// the clean-up gives the deletion of each test file.
struct SpeedTestTuning {
    std::optional<std::uint64_t> test_bytes;
    std::optional<std::uint32_t> streams;
    std::optional<std::chrono::milliseconds> delete_limit;
};

// `created_file_ids` receives the id of every test file whose upload completed, in order,
// whatever the outcome. `once_reachable` runs after the latency phase, once Drive has answered
// (the caller's sweep of files an earlier test left), so an unreachable Drive is told by the
// latency probes alone.
[[nodiscard]] Result<SpeedTestResult> run_speed_test(app::App& app, const drive::DriveClient& client,
                                                     const SpeedTestRequest& request,
                                                     const std::shared_ptr<jobs::CancelFlag>& cancel,
                                                     std::vector<std::string>& created_file_ids,
                                                     const SpeedTestTuning& tuning = {},
                                                     const std::function<void()>& once_reachable = {});

// One stream of the parallel phase: its own name and its own reference to the phase's callback.
[[nodiscard]] Result<drive::TestUpload> upload_test_stream(const drive::DriveClient& client,
                                                            const std::string& instance_id, std::string name,
                                                            const drive::SharedChunk& data,
                                                            const jobs::JobProgressReporter& job,
                                                            jobs::ProgressCallback progress, std::uint64_t size);

}  // namespace tarnel::cloud::speedtest
