#pragma once
// The speed test as the commands run it: one at a time in the process (the slot), the
// measurement, files left by an earlier test removed once Drive has answered its latency probes,
// and the deletion of every test file it made, whatever the outcome, before the slot is free
// again. A cancel answers at once and frees the slot: the deletion goes on behind it, beside a
// new test, each file bounded in time, and what it cannot reach a later test's sweep takes.
#include <memory>
#include <string>

#include "app/app.hpp"
#include "cloud/manager/cloud_manager.hpp"
#include "cloud/speedtest/run.hpp"
#include "util/error.hpp"

namespace tarnel::cloud {

inline constexpr std::string_view kManagerLogTarget = "tarnel_app_lib::cloud::manager";

[[nodiscard]] Result<speedtest::SpeedTestResult> run_cloud_speed_test(app::App& app,
                                                                      const std::shared_ptr<CloudManager>& manager,
                                                                      const speedtest::SpeedTestRequest& request,
                                                                      const speedtest::SpeedTestTuning& tuning = {});
// True when a test was running; it then stops at its next checkpoint.
[[nodiscard]] bool cancel_cloud_speed_test(CloudManager& manager);

// Test files in the root of My Drive, by their name, deleted one by one. A test that was killed
// or cancelled before its clean-up leaves them; those that a clean-up under way deletes are its
// own and left to it. Failures are only noted in the log. A cancel ends the sweep within about
// a second, also while the network is down.
void remove_leftover_test_files(const drive::DriveClient& client, const std::string& instance_id,
                                const jobs::CancelFlag& cancel, SpeedTestSlot& slot);

// "Test viteză Drive: 1 flux 12.3 MB/s, 3 fluxuri 45.7 MB/s, latență 123 ms"
[[nodiscard]] std::string speed_test_summary(const speedtest::SpeedTestResult& result);

}  // namespace tarnel::cloud
