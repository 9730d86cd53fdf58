#pragma once
// The watch of the volumes root: every change under it starts a short check that announces
// the volumes that are new (log line, "volume-mounted", then the new-card callback, which
// start-up points at the card pop-up) and then the whole list ("volumes-changed").
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/fs_watch.hpp"
#include "volumes/volume_info.hpp"

namespace tarnel::volumes {

// The ids of the volumes announced so far; held while a check lists, announces and replaces
// them, so two checks can never leave an older list behind a newer one.
struct KnownVolumes {
    std::mutex mutex;
    std::vector<std::string> ids;
};

struct VolumeWatchContext {
    app::App* app = nullptr;   // lives until the process ends
    std::filesystem::path root;
    std::shared_ptr<std::atomic<bool>> active;
    std::shared_ptr<KnownVolumes> known;
    std::function<std::vector<VolumeInfo>()> list;
    // Called once per new volume, after its "volume-mounted"; a failure is logged and the check goes on.
    std::function<Result<>(const VolumeInfo&)> on_new_card;
    std::chrono::milliseconds settle{500};
};

// Held in the application state only to keep the watch alive.
class VolumeWatcher {
public:
    VolumeWatcher(std::unique_ptr<platform::FsWatcher> watcher, std::shared_ptr<std::atomic<bool>> active)
        : watcher_(std::move(watcher)), active_(std::move(active)) {}
    VolumeWatcher(const VolumeWatcher&) = delete;
    VolumeWatcher& operator=(const VolumeWatcher&) = delete;

private:
    std::unique_ptr<platform::FsWatcher> watcher_;
    std::shared_ptr<std::atomic<bool>> active_;
};

// True when one of the paths is the root or lies below it.
[[nodiscard]] bool event_concerns_volumes(const std::vector<std::string>& paths, const std::filesystem::path& root);

// The watch callback: never blocks; starts one detached check per event that concerns the root.
void on_volumes_event(const std::shared_ptr<VolumeWatchContext>& context, Result<std::vector<std::string>> event);

// One check: settle, then list and announce under the known-volume lock.
void check_volumes(VolumeWatchContext& context);

// The volume watch of the setup hook: the present volumes become known, then the watch starts.
[[nodiscard]] Result<std::shared_ptr<VolumeWatcher>> start_volume_watch(
    app::App& app, std::function<Result<>(const VolumeInfo&)> on_new_card);

}  // namespace tarnel::volumes
