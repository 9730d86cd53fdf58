#include "cloud/manager/speed_test.hpp"

#include <chrono>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "cloud/speedtest/progress.hpp"
#include "db/database.hpp"
#include "drive/listing.hpp"
#include "drive/speed_probes.hpp"
#include "platform/worker_pool.hpp"
#include "util/log.hpp"

namespace tarnel::cloud {

namespace {

// A deletion that Drive has not finished in this time is left to the next test's sweep, so a
// Drive that is down or stalled holds the clean-up, and the slot, for a bounded time only.
constexpr std::chrono::milliseconds kTestFileDeleteLimit = std::chrono::seconds(10);
// How often a foreground clean-up looks for a cancel.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// The slot holds the test's flag from the checks until this is released: after the clean-up, or
// once the user has cancelled the test. It frees the slot only while the slot still holds this
// test's flag, so a clean-up that ends after a newer test took the slot leaves that one alone.
// It keeps the manager alive, for a clean-up that outlives the command's answer.
class SpeedTestClaim {
public:
    static std::shared_ptr<SpeedTestClaim> take(const std::shared_ptr<CloudManager>& manager,
                                                std::shared_ptr<jobs::CancelFlag> flag) {
        std::lock_guard lock(manager->speed_test.mutex);
        if (manager->speed_test.running) return nullptr;
        manager->speed_test.running = flag;
        return std::shared_ptr<SpeedTestClaim>(new SpeedTestClaim(manager, std::move(flag)));
    }
    SpeedTestClaim(const SpeedTestClaim&) = delete;
    SpeedTestClaim& operator=(const SpeedTestClaim&) = delete;
    ~SpeedTestClaim() { release(); }

    void release() const {
        std::lock_guard lock(manager_->speed_test.mutex);
        if (manager_->speed_test.running == flag_) manager_->speed_test.running.reset();
    }
    [[nodiscard]] SpeedTestSlot& slot() const { return manager_->speed_test; }

private:
    SpeedTestClaim(std::shared_ptr<CloudManager> manager, std::shared_ptr<jobs::CancelFlag> flag)
        : manager_(std::move(manager)), flag_(std::move(flag)) {}
    std::shared_ptr<CloudManager> manager_;
    std::shared_ptr<jobs::CancelFlag> flag_;
};

// The files of clean-ups under way, which no other test's sweep may take.
class FilesBeingDeleted {
public:
    FilesBeingDeleted(SpeedTestSlot& slot, std::vector<std::string> ids) : slot_(slot), ids_(std::move(ids)) {
        std::lock_guard lock(slot_.mutex);
        slot_.being_deleted.insert(ids_.begin(), ids_.end());
    }
    FilesBeingDeleted(const FilesBeingDeleted&) = delete;
    FilesBeingDeleted& operator=(const FilesBeingDeleted&) = delete;
    ~FilesBeingDeleted() {
        std::lock_guard lock(slot_.mutex);
        for (const auto& id : ids_) slot_.being_deleted.erase(slot_.being_deleted.find(id));
    }
    [[nodiscard]] const std::vector<std::string>& ids() const { return ids_; }

private:
    SpeedTestSlot& slot_;
    std::vector<std::string> ids_;
};

bool is_being_deleted(SpeedTestSlot& slot, const std::string& id) {
    std::lock_guard lock(slot.mutex);
    return slot.being_deleted.contains(id);
}

bool is_test_file_name(std::string_view name) {
    return name.starts_with(speedtest::kTestFilePrefix) && name.ends_with(".bin");
}

// One after another, each bounded in time; it does not look at the cancel flag.
void delete_test_files(app::App& app, const drive::DriveClient& client, const std::string& instance_id,
                       const std::vector<std::string>& file_ids, std::chrono::milliseconds limit) {
    const speedtest::SpeedTestReporter reporter =
        speedtest::start_speed_test_reporter(app, speedtest::SpeedTestPhase::Cleanup, 0);
    for (const auto& id : file_ids) {
        const auto deadline = client.services.clock->now() + limit;
        const auto out_of_time = [&] { return client.services.clock->now() >= deadline; };
        if (!drive::delete_test_file(client, instance_id, id, out_of_time) && out_of_time())
            log::warn(kManagerLogTarget,
                      "Fișierul de test {} nu a putut fi șters la timp; îl va șterge următorul test de viteză", id);
    }
}

// The clean-up runs on the blocking pool and keeps the slot until it is over. The answer waits
// for it, except once the user cancels: the test is then over for them, so the answer goes at
// once and frees the slot, and the clean-up goes on behind it with its own files only. A Drive
// that is down or stalled thus never holds a cancel, nor the next test.
void clean_up(app::App& app, std::shared_ptr<SpeedTestClaim> claim, std::shared_ptr<drive::DriveClient> client,
              const std::string& instance_id, std::vector<std::string> file_ids, const jobs::CancelFlag& cancel,
              std::chrono::milliseconds limit) {
    if (file_ids.empty()) return;
    auto files = std::make_shared<FilesBeingDeleted>(claim->slot(), std::move(file_ids));
    auto done = app.runtime.spawn_blocking([&app, claim, client = std::move(client), instance_id, files, limit]() mutable {
        delete_test_files(app, *client, instance_id, files->ids(), limit);
        // Let go before the answer can go: the task's captures may outlive the wait for it.
        files.reset();
        claim->release();
    });
    const platform::WorkerPool::Parked parked;
    while (!cancel.is_raised())
        if (done.wait_for(kCancelPoll) == std::future_status::ready) return;
    claim->release();
}

}  // namespace

std::string speed_test_summary(const speedtest::SpeedTestResult& result) {
    return fmt::format("Test viteză Drive: 1 flux {:.1f} MB/s, {} fluxuri {:.1f} MB/s, latență {:.0f} ms",
                       result.single_stream_bytes_per_sec / 1e6, result.parallel_streams,
                       result.parallel_bytes_per_sec / 1e6, result.latency_ms);
}

void remove_leftover_test_files(const drive::DriveClient& client, const std::string& instance_id,
                                const jobs::CancelFlag& cancel, SpeedTestSlot& slot) {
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
        if (!is_test_file_name(file.name) || is_being_deleted(slot, file.id)) continue;
        (void)drive::delete_test_file(client, instance_id, file.id, stop);
        ++removed;
    }
    if (removed > 0)
        log::info(kManagerLogTarget, "Am șters {} fișiere rămase de la un test de viteză întrerupt", removed);
}

Result<speedtest::SpeedTestResult> run_cloud_speed_test(app::App& app, const std::shared_ptr<CloudManager>& manager,
                                                        const speedtest::SpeedTestRequest& request,
                                                        const speedtest::SpeedTestTuning& tuning) {
    auto instance = manager->database->get_cloud_instance_by_id(request.instance_id);
    if (!instance) return fail(instance.error());
    if (!*instance) return fail_runtime("Instanța cloud '" + request.instance_id + "' nu a fost găsită");
    if ((*instance)->provider_type != "gdrive")
        return fail_runtime("Testul de viteză este disponibil doar pentru Google Drive.");
    auto cancel = std::make_shared<jobs::CancelFlag>();
    auto claim = SpeedTestClaim::take(manager, cancel);
    if (!claim) return fail_runtime("Un test de viteză rulează deja.");

    const drive::DriveClient& client = *manager->drive;
    std::vector<std::string> created_file_ids;
    auto result = speedtest::run_speed_test(app, client, request, cancel, created_file_ids, tuning, [&] {
        remove_leftover_test_files(client, request.instance_id, *cancel, manager->speed_test);
    });
    clean_up(app, std::move(claim), manager->drive, request.instance_id, std::move(created_file_ids), *cancel,
             tuning.delete_limit.value_or(kTestFileDeleteLimit));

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
