#pragma once
// How far the current phase of a measurement has come: each phase has a reporter whose ticker
// sends `cloud-speed-test-progress` to every window at once and then every 250 ms until the
// phase stops it. The phase's work counts its bytes through the reporter's progress callback,
// one atomic add per call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "app/app.hpp"
#include "jobs/progress.hpp"
#include "util/json.hpp"

namespace tarnel::cloud::speedtest {

inline constexpr std::string_view kEventSpeedTestProgress = "cloud-speed-test-progress";
inline constexpr std::chrono::milliseconds kTickInterval{250};

enum class SpeedTestPhase { Latency, UploadSingle, UploadParallel, Download, Cleanup };
[[nodiscard]] std::string_view phase_text(SpeedTestPhase phase);

struct SpeedTestProgress {
    SpeedTestPhase phase;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    double speed_bytes_per_sec = 0;
};
[[nodiscard]] Json to_json(const SpeedTestProgress& progress);

// One event's numbers: the count held to 0..total for display, the speed the phase's average
// since it began (from the count before the cap; 0 when no time has passed).
[[nodiscard]] SpeedTestProgress speed_test_progress(SpeedTestPhase phase, std::int64_t counted, std::uint64_t total,
                                                    double elapsed_seconds);

// The phase owner's handle. Stopping (or dropping) it lets the ticker end: at most one more
// event leaves, when the sleep under way ends.
class SpeedTestReporter {
public:
    // `stop` ends the ticker and returns once it has sent its last event.
    SpeedTestReporter(std::function<void()> stop, jobs::ProgressCallback progress)
        : stop_(std::move(stop)), progress_(std::move(progress)) {}
    SpeedTestReporter(SpeedTestReporter&& other) noexcept
        : stop_(std::exchange(other.stop_, nullptr)), progress_(std::move(other.progress_)) {}
    SpeedTestReporter(const SpeedTestReporter&) = delete;
    SpeedTestReporter& operator=(const SpeedTestReporter&) = delete;
    ~SpeedTestReporter() { stop(); }

    void stop() {
        if (auto stop = std::exchange(stop_, nullptr)) stop();
    }
    [[nodiscard]] const jobs::ProgressCallback& progress() const { return progress_; }

private:
    std::function<void()> stop_;
    jobs::ProgressCallback progress_;
};

// Starts the phase's ticker; nothing keeps a handle on it.
[[nodiscard]] SpeedTestReporter start_speed_test_reporter(app::App& app, SpeedTestPhase phase, std::uint64_t total);

}  // namespace tarnel::cloud::speedtest
