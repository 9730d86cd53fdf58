#include "cloud/manager/speed_test.hpp"

#include <fmt/format.h>

#include "cloud/speedtest/progress.hpp"
#include "db/database.hpp"
#include "drive/listing.hpp"
#include "drive/speed_probes.hpp"
#include "util/log.hpp"

namespace tarnel::cloud {

namespace {

// The slot holds the test's flag from the checks until this is dropped, after the clean-up.
class SpeedTestClaim {
public:
    static std::optional<SpeedTestClaim> take(SpeedTestSlot& slot, std::shared_ptr<jobs::CancelFlag> flag) {
        std::lock_guard lock(slot.mutex);
        if (slot.running) return std::nullopt;
        slot.running = std::move(flag);
        return SpeedTestClaim(slot);
    }
    SpeedTestClaim(SpeedTestClaim&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    SpeedTestClaim(const SpeedTestClaim&) = delete;
    SpeedTestClaim& operator=(const SpeedTestClaim&) = delete;
    ~SpeedTestClaim() {
        if (!slot_) return;
        std::lock_guard lock(slot_->mutex);
        slot_->running.reset();
    }

private:
    explicit SpeedTestClaim(SpeedTestSlot& slot) : slot_(&slot) {}
    SpeedTestSlot* slot_;
};

bool is_test_file_name(std::string_view name) {
    return name.starts_with(speedtest::kTestFilePrefix) && name.ends_with(".bin");
}

// A cancel leaves the files to the next test's sweep: with Drive down or stalled their deletion
// would hold the answer for minutes.
void delete_test_files(app::App& app, const drive::DriveClient& client, const std::string& instance_id,
                       const std::vector<std::string>& file_ids, const jobs::CancelFlag& cancel) {
    if (file_ids.empty() || cancel.is_raised()) return;
    const speedtest::SpeedTestReporter reporter =
        speedtest::start_speed_test_reporter(app, speedtest::SpeedTestPhase::Cleanup, 0);
    const auto stop = [&cancel] { return cancel.is_raised(); };
    for (const auto& id : file_ids) {
        if (cancel.is_raised()) break;
        drive::delete_test_file(client, instance_id, id, stop);
    }
}

}  // namespace

std::string speed_test_summary(const speedtest::SpeedTestResult& result) {
    return fmt::format("Test viteză Drive: 1 flux {:.1f} MB/s, {} fluxuri {:.1f} MB/s, latență {:.0f} ms",
                       result.single_stream_bytes_per_sec / 1e6, result.parallel_streams,
                       result.parallel_bytes_per_sec / 1e6, result.latency_ms);
}

void remove_leftover_test_files(const drive::DriveClient& client, const std::string& instance_id,
                                const jobs::CancelFlag& cancel) {
    const std::string q =
        fmt::format("name contains '{}' and 'root' in parents and trashed = false", speedtest::kTestFilePrefix);
    const auto stop = [&cancel] { return cancel.is_raised(); };
    auto listed = drive::list_drive_files(client, instance_id, q, "nextPageToken,files(id,name)", std::nullopt, stop);
    if (!listed) {
        // The test that follows meets the same cause and says it; the sweep adds no warning.
        if (!cancel.is_raised())
            log::info(kManagerLogTarget, "Nu s-au putut căuta fișierele rămase de la un test de viteză: {}",
                      listed.error().display());
        return;
    }
    std::size_t removed = 0;
    for (const auto& file : *listed) {
        if (cancel.is_raised()) break;
        if (!is_test_file_name(file.name)) continue;
        drive::delete_test_file(client, instance_id, file.id, stop);
        ++removed;
    }
    if (removed > 0)
        log::info(kManagerLogTarget, "Am șters {} fișiere rămase de la un test de viteză întrerupt", removed);
}

Result<speedtest::SpeedTestResult> run_cloud_speed_test(app::App& app, CloudManager& manager,
                                                        const speedtest::SpeedTestRequest& request,
                                                        const speedtest::SpeedTestTuning& tuning) {
    auto instance = manager.database->get_cloud_instance_by_id(request.instance_id);
    if (!instance) return fail(instance.error());
    if (!*instance) return fail_runtime("Instanța cloud '" + request.instance_id + "' nu a fost găsită");
    if ((*instance)->provider_type != "gdrive")
        return fail_runtime("Testul de viteză este disponibil doar pentru Google Drive.");
    auto cancel = std::make_shared<jobs::CancelFlag>();
    auto claim = SpeedTestClaim::take(manager.speed_test, cancel);
    if (!claim) return fail_runtime("Un test de viteză rulează deja.");

    const drive::DriveClient& client = *manager.drive;
    std::vector<std::string> created_file_ids;
    auto result = speedtest::run_speed_test(app, client, request, cancel, created_file_ids, tuning,
                                            [&] { remove_leftover_test_files(client, request.instance_id, *cancel); });
    delete_test_files(app, client, request.instance_id, created_file_ids, *cancel);
    claim.reset();

    if (result) log::info(kManagerLogTarget, "{}", speed_test_summary(*result));
    else log::warn(kManagerLogTarget, "Test viteză Drive eșuat: {}", result.error().display());
    return result;
}

bool cancel_cloud_speed_test(CloudManager& manager) {
    std::lock_guard lock(manager.speed_test.mutex);
    if (!manager.speed_test.running) return false;
    (*manager.speed_test.running)->raise();
    return true;
}

}  // namespace tarnel::cloud
