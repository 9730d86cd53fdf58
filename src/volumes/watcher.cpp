/*
 * Turns file-system events below a root into announcements of volumes. start_volume_watch fills a
 * shared context, seeds the known ids and registers on_volumes_event, which drops events that do
 * not matter and gives each remaining one its own detached thread. There check_volumes waits,
 * lists the volumes, compares them with the known ids and emits the result. The callback and the
 * threads each hold the context by shared_ptr.
 */
#include "volumes/watcher.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "util/log.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"
#include "volumes/volume_list.hpp"

namespace tarnel::volumes {

namespace fs = std::filesystem;

bool event_concerns_volumes(const std::vector<std::string>& paths, const fs::path& root) {
    return std::any_of(paths.begin(), paths.end(),
                       [&root](const std::string& path) { return path_is_under(path, root); });
}

void on_volumes_event(const std::shared_ptr<VolumeWatchContext>& context, Result<std::vector<std::string>> event) {
    if (!context->active->load()) return;
    if (!event || !event_concerns_volumes(*event, context->root)) return;
    try {
        // The lambda copies the shared_ptr, so the context outlives the settle time and the check
        // even when the caller's copy is gone.
        std::thread([context] { check_volumes(*context); }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws when no thread can be started; the event's check is then dropped and
        // the exception stays out of the watcher's callback.
        log::warn(kLogTarget, "Verificarea unităților nu a putut porni: {}", e.what());
    }
}

void check_volumes(VolumeWatchContext& context) {
    // Sleeping before taking the lock lets a burst of checks settle side by side; under the lock,
    // three events would wait 500 ms one after another.
    std::this_thread::sleep_for(context.settle);
    app::App& app = *context.app;
    std::lock_guard lock(context.known->mutex);
    const std::vector<VolumeInfo> volumes = context.list();
    auto& known = context.known->ids;
    for (const auto& volume : volumes) {
        if (std::find(known.begin(), known.end(), volume.id) != known.end()) continue;
        // The record keeps the exact bytes; the log is read by people.
        const std::string readable =
            util::to_utf8_lossy(util::path_from_text(volume.mount_point).value_or(volume.mount_point));
        log::info(kLogTarget, "Unitate nouă detectată: {} ({})", volume.name, readable);
        (void)app.shell.emit("volume-mounted", to_json(volume));
        // Calling an empty std::function would throw, so a watch without a callback stops here for
        // this volume.
        if (!context.on_new_card) continue;
        if (auto shown = context.on_new_card(volume); !shown)
            log::warn(kLogTarget, "Nu s-a putut deschide sd-popup: {}", shown.error().display());
    }
    // Replacing the ids instead of adding to them forgets volumes that are gone. With A and B
    // known and B and C listed, C is announced and B and C stay known, so A counts as new when it
    // returns.
    known.clear();
    Json list = Json::array();
    for (const auto& volume : volumes) {
        known.push_back(volume.id);
        list.push_back(to_json(volume));
    }
    (void)app.shell.emit("volumes-changed", list);
}

Result<std::shared_ptr<VolumeWatcher>> start_volume_watch(
    app::App& app, std::function<Result<>(const VolumeInfo&)> on_new_card) {
    auto context = std::make_shared<VolumeWatchContext>();
    context->app = &app;
    context->root = volumes_root(app.settings);
    context->active = std::make_shared<std::atomic<bool>>(true);
    context->known = std::make_shared<KnownVolumes>();
    context->list = [root = context->root] { return list_volumes(root); };
    context->on_new_card = std::move(on_new_card);
    // Seeding comes before the watch starts, so volumes already present are not announced as new,
    // and no check can be running yet that would need the lock.
    for (const auto& volume : context->list()) context->known->ids.push_back(volume.id);

    auto watch_failed = [&context](const AppError& error) {
        const auto* cause = std::get_if<RuntimeError>(&error.value());
        return fail_runtime("Watch " + context->root.string() + " failed: " + (cause ? cause->text : error.display()));
    };
    auto watcher = platform::FsWatcher::start(
        [context](Result<std::vector<std::string>> event) { on_volumes_event(context, std::move(event)); });
    if (!watcher) return watch_failed(watcher.error());
    // A root that does not exist yet (/media/<user> before the first card) is watched from the
    // moment it appears.
    if (auto watched = (*watcher)->watch(context->root); !watched) return watch_failed(watched.error());
    return std::make_shared<VolumeWatcher>(std::move(*watcher), context->active);
}

}  // namespace tarnel::volumes
