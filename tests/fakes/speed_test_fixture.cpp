/*
 * Sets up a cloud manager on the fixture's database with one Drive and one S3 row, then routes the
 * process log into two lists that share one mutex. A test runs a speed test through the manager,
 * then reads back event phases and log lines, each as a copy. Background work may still use the
 * manager and the sink, so destruction waits for it first.
 */
#include "fakes/speed_test_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "cloud/speedtest/progress.hpp"
#include "db/database.hpp"
#include "util/log.hpp"

namespace tarnel::testing {

SpeedTestFixture::SpeedTestFixture() {
    client = drive::DriveClient::create(f.database, f.client->endpoints,
                                                {f.keys, platform::system_clock(), f.sleeper});
    manager = std::make_shared<cloud::CloudManager>(f.database, client, std::make_shared<drive::DemoProvider>(),
                                                    nullptr);
    test.app.state.cloud_manager = manager;
    for (auto [id, type] : {std::pair{kDrive, "gdrive"}, std::pair{kS3, "s3"}}) {
        const db::CloudInstance row{.id = id, .name = id, .provider_type = type,
                                    .keychain_ref = std::string("keychain://tarnel/") + type + "/" + id,
                                    .created_at = "2026-12-16 10:00:00"};
        if (!f.database->insert_cloud_instance(row)) ADD_FAILURE() << "instance " << id;
    }
    f.sign_in(kDrive);
    log::set_webview_sink([this](log::Level level, const std::string& line) {
        const std::string target = "[tarnel_app_lib::cloud::manager]";
        {
            std::lock_guard lock(mutex);
            all_lines.push_back(line);
        }
        if (line.find(target) == std::string::npos) return;
        // Searching from the target's position finds the target's own closing bracket, not one
        // earlier in the line: "[a] [tarnel_app_lib::cloud::manager] done" gives "done".
        std::string message = line.substr(line.find("] ", line.find(target)) + 2);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        std::lock_guard lock(mutex);
        lines.emplace_back(std::string(log::level_name(level)), std::move(message));
    });
}

SpeedTestFixture::~SpeedTestFixture() {
    // This must come before the sink is cleared and the members go, since a running clean-up still
    // uses them.
    wait_for_the_clean_up();
    log::set_webview_sink({});
}

std::vector<std::string> SpeedTestFixture::phases() const {
    // Tickers still running send within 250 ms; 400 ms without an event means they are done.
    std::vector<Json> events;
    // Stops when two polls in a row see the same non-zero count: counts 3, 5, 5 end at the third
    // poll. With no events at all it runs all 50 rounds, about 20 s, and returns nothing.
    for (int waited = 0; waited < 50; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        auto now = test.payloads(cloud::speedtest::kEventSpeedTestProgress);
        if (!now.empty() && now.size() == events.size()) break;
        events = std::move(now);
    }
    std::vector<std::string> out;
    for (const auto& event : events) {
        const std::string phase = event["phase"];
        if (std::find(out.begin(), out.end(), phase) == out.end()) out.push_back(phase);
    }
    return out;
}

std::vector<std::string> SpeedTestFixture::logged(const std::string& level) const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [l, message] : lines)
        if (l == level) out.push_back(message);
    return out;
}

std::vector<std::string> SpeedTestFixture::every_line() const {
    std::lock_guard lock(mutex);
    return all_lines;
}

bool SpeedTestFixture::slot_is_free() {
    std::lock_guard lock(manager->speed_test.mutex);
    // Both fields are read under one lock, so the answer describes a single moment.
    return !manager->speed_test.running.has_value() && manager->speed_test.being_deleted.empty();
}

void SpeedTestFixture::wait_for_the_clean_up() {
    while (!slot_is_free()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tarnel::testing
