/*
 * Builds the tray icon with its menu and carries out the menu's clicks. The entry ids tie the two
 * halves together: tray_menu assigns them and on_tray_menu_event compares the clicked id with the
 * same literals, so an id must change in both places at once. Nothing is stored here, since the
 * menu is built anew on a call and windows and exit are reached through the App.
 */
#include "tray/tray.hpp"

#include "util/log.hpp"
#include "windows/window_manager.hpp"

namespace tarnel::tray {

using platform::TrayItem;

std::vector<TrayItem> tray_menu() {
    const TrayItem separator{.kind = TrayItem::Kind::Separator};
    return {
        {.id = "open-main", .text = "Deschide Quorvel"},
        {.id = "open-transfers", .text = "Transferuri"},
        separator,
        {.kind = TrayItem::Kind::Submenu, .id = "volumes", .text = "Unități montate",
         .children = {{.id = "volumes-empty", .text = "Niciun card detectat", .enabled = false}}},
        separator,
        {.id = "settings", .text = "Setări…", .enabled = false},
        separator,
        {.id = "quit", .text = "Ieși din Quorvel", .accelerator = "CmdOrCtrl+Q"},
    };
}

Result<> build_tray(app::App& app) {
    platform::TrayIcon icon{.id = "main-tray", .png = TRAY_ICON_PNG, .template_image = true,
                            .tooltip = "Quorvel", .menu = tray_menu(), .menu_on_left_click = true};
    return app.shell.set_tray(std::move(icon));
}

void on_tray_menu_event(app::App& app, const std::string& id) {
    // The handler returns nothing, so a window that cannot be shown is only logged and the tray
    // stays usable.
    auto show = [&app](windows::WindowKind kind, std::string_view action) {
        if (auto shown = windows::show_window_by_kind(app, kind); !shown)
            log::error(kLogTarget, "tray action {} failed: {}", action, shown.error().display());
    };
    // An id without a branch here is ignored.
    if (id == "quit") {
        app.shell.request_exit(0);
    } else if (id == "open-main") {
        show(windows::WindowKind::Main, "OpenMain");
    } else if (id == "open-transfers") {
        show(windows::WindowKind::Transfers, "OpenTransfers");
    }
}

}  // namespace tarnel::tray
