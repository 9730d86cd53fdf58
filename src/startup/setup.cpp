/*
 * Brings the app to a working state once the shell's loop is ready, and reopens the main window on
 * request. on_ready builds the configured windows and then calls setup, which fills the app's
 * state step by step: lock, database, transfer manager, cloud manager, volume watcher. Later steps
 * use what earlier ones stored, and the first failure stops the start.
 */
#include "startup/setup.hpp"

#include <cstdio>

#include "cloud/manager/build.hpp"
#include "db/database.hpp"
#include "drive/drive_client.hpp"
#include "jobs/unsaved_history.hpp"
#include "platform/instance_lock.hpp"
#include "platform/paths.hpp"
#include "transfer/manager.hpp"
#include "tray/tray.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "volumes/watcher.hpp"

namespace tarnel::startup {

// Without a setting, or with one that is not valid UTF-8, the main window opens. Otherwise the
// list is split at commas and trimmed, and pieces that are no window label are dropped, so a list
// with no known label, the empty one included, opens nothing.
std::vector<windows::WindowKind> start_windows(const std::optional<std::string>& dev_windows) {
    if (!dev_windows || !util::is_valid_utf8(*dev_windows)) return {windows::WindowKind::Main};
    std::vector<windows::WindowKind> kinds;
    std::string_view rest = *dev_windows;
    while (true) {
        const auto comma = rest.find(',');
        const std::string piece = util::trim_white_space(rest.substr(0, comma));
        if (auto kind = windows::parse_window_label(piece)) kinds.push_back(*kind);
        // Without a comma, substr above has already taken the whole rest, so this was the last
        // piece.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return kinds;
}

Result<> setup(app::App& app) {
    if (auto r = app.shell.set_activation_policy(platform::ActivationPolicy::Accessory); !r) return r;
    if (auto r = tray::build_tray(app); !r) return r;

    // One instance per data folder: a second one must not clean up the first one's batches.
    const auto data_folder = platform::app_support_folder();
    if (auto r = platform::ensure_private_folder(data_folder, platform::home_folder()); !r) return r;
    auto lock = platform::InstanceLock::acquire(data_folder);
    if (!lock) return fail(lock.error());
    // Kept in the app's state, so the lock is held beyond the end of setup.
    app.state.instance_lock = std::make_shared<platform::InstanceLock>(std::move(*lock));

    auto database = db::Database::open(db::database_path());
    if (!database) return fail(database.error());
    // The tables must be up to date before the cleanup touches them, and the cleanup must come
    // before the transfer manager exists, so it meets only transfers left by earlier runs.
    if (auto migrated = (*database)->migrate(); !migrated) return migrated;
    (*database)->cleanup_zombie_transfers();
    // Uses the database through the local pointer, which is empty after the move on the next line.
    jobs::announce_history_state(app, **database);
    app.state.db = std::move(*database);
    app.state.manager = std::make_shared<transfer::TransferManager>(app.state.db);
    app.state.manager->drive = drive::DriveClient::create(
        app.state.db, drive::GoogleEndpoints::from_settings(app.settings), {});

    // The cloud commands' state: its own Drive client, sharing the transfer manager.
    app.state.cloud_manager = cloud::build_cloud_manager(app.settings, app.state.db, app.state.manager);

    // Volume watch: the volumes present now are known and raise no announcement; a new card
    // shows the pop-up.
    {
        // The callback runs after setup has returned, so it refers to the app and to no local of
        // setup.
        auto watcher = volumes::start_volume_watch(app, [&app](const volumes::VolumeInfo&) {
            return windows::show_window_by_kind(app, windows::WindowKind::SdPopup);
        });
        if (!watcher) return fail(watcher.error());
        app.state.volume_watcher = std::move(*watcher);
    }

    // Windows are shown last, when the database and the managers their commands rely on are in
    // place.
    for (windows::WindowKind kind : start_windows(app.settings.dev_windows))
        if (auto shown = windows::show_window_by_kind(app, kind); !shown) return shown;

    log::info(log::kAppTarget, "Quorvel started");
    return {};
}

void on_run_event(app::App& app, const platform::RunEvent& event) {
    // A reopen request does nothing while some window is visible.
    if (event.kind != platform::RunEventKind::Reopen || event.has_visible_windows) return;
    if (auto shown = windows::show_window_by_kind(app, windows::WindowKind::Main); !shown)
        log::error(log::kAppTarget, "failed to reopen main window: {}", shown.error().display());
}

bool on_ready(app::App& app) {
    for (const auto& window : app.config.windows) {
        // A window that already exists is kept, not built a second time.
        if (app.shell.has_window(window.label)) continue;
        if (auto built = app.shell.build_window(window); !built) {
            std::fprintf(stderr, "Failed to setup app: %s\n", built.error().cause().c_str());
            return false;
        }
    }
    // The windows are built before this call because setup ends by showing some of them.
    if (auto r = setup(app); !r) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                     r.error().display().c_str());
        return false;
    }
    on_run_event(app, platform::RunEvent{platform::RunEventKind::Ready});
    return true;
}

}  // namespace tarnel::startup
