#pragma once
// A speed test over the fake Google server: a cloud manager whose Drive client keeps real time
// (so speeds are real numbers) and sleeps through the scripted sleeper, a signed-in Drive
// instance, an S3 instance, and the events and log lines of the run.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/manager/cloud_manager.hpp"
#include "fakes/drive_fixture.hpp"
#include "fakes/test_app.hpp"

namespace tarnel::testing {

struct SpeedTestFixture {
    static constexpr const char* kDrive = "cloud-gd";
    static constexpr const char* kS3 = "cloud-s3";

    DriveFixture f;
    TestApp test;
    std::shared_ptr<drive::DriveClient> client;   // real time
    std::shared_ptr<cloud::CloudManager> manager;

    SpeedTestFixture();
    SpeedTestFixture(const SpeedTestFixture&) = delete;
    SpeedTestFixture& operator=(const SpeedTestFixture&) = delete;
    // Waits for a clean-up still under way: it reports through the test's app.
    ~SpeedTestFixture();

    // The phases of the progress events in the order of their first events, once the tickers
    // have gone quiet. A phase's last event may come after the next phase's first.
    [[nodiscard]] std::vector<std::string> phases() const;
    // The messages of the lines logged at that level under the manager's target.
    [[nodiscard]] std::vector<std::string> logged(const std::string& level) const;
    // No test holds the slot and no clean-up is deleting files.
    [[nodiscard]] bool slot_is_free();
    // Waits until the slot is free again, once a clean-up that went on after a cancel has ended.
    void wait_for_the_clean_up();

    // Every line logged under any target, whole.
    [[nodiscard]] std::vector<std::string> every_line() const;

    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> lines;   // level, message
    std::vector<std::string> all_lines;
};

}  // namespace tarnel::testing
