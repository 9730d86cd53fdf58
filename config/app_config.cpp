/*
 * Builds the fixed configuration of the shell in one call and answers lookups on the result.
 * Window definitions, identity and permissions are constants in the code, while the updater fields
 * are taken from the environment at the moment of the call. A capability is one window list
 * crossed with one permission set, so each listed window holds the whole set. Page lookups pass
 * straight on to the embedded page table.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarnel::config {

bool Capability::allows(std::string_view window, std::string_view permission) const {
    // Both tests must pass, and both compare exact, case-sensitive text. The set's transparent
    // std::less<> lets it be searched with a string_view without building a std::string.
    return std::find(windows.begin(), windows.end(), window) != windows.end() && permissions.contains(permission);
}

// The pointer aims into the windows vector: it dangles once that vector is changed or the
// AppConfig is destroyed. An unknown label gives null, so test before use.
const WindowConfig* AppConfig::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::optional<std::string_view> AppConfig::page(std::string_view path) const { return embedded_page(path); }

AppConfig build_app_context() {
    AppConfig c;
    c.product_name = "Quorvel";
    c.version = "0.1.0";
    c.identifier = "com.quorvel.tarnel";
    c.package_name = "tarnel-app";
    c.description = "Quorvel - native media ingest and cloud client";

    // Designated initialisers must follow the member order of WindowConfig. Members left out keep
    // their defaults, so this window is centred, transparent and resizable.
    WindowConfig main_window{.label = "main", .url = "main.html", .title = "Quorvel", .width = 1100, .height = 720,
                             .min_width = 1000, .min_height = 640, .hidden_title = true,
                             .title_bar_style = "overlay", .effect = "sidebar"};
    WindowConfig transfers{.label = "transfers", .url = "transfers.html", .title = "Transferuri", .width = 720,
                           .height = 560, .min_width = 520, .min_height = 360, .hidden_title = true,
                           .title_bar_style = "overlay", .effect = "underWindowBackground"};
    WindowConfig popup{.label = "sd-popup", .url = "sd-popup.html", .title = "Card detectat", .width = 420,
                       .height = 320, .resizable = false, .decorations = false, .always_on_top = true,
                       .skip_taskbar = true, .title_bar_style = "visible", .effect = "hudWindow",
                       .corner_radius = 16};
    c.windows = {main_window, transfers, popup};

    // These must repeat the labels given to the windows above. A label missing here makes allows()
    // answer false for that window whatever the permission.
    c.capability.windows = {"main", "sd-popup", "transfers"};
    // Only the shell commands the pages use; the program's own commands are not part of this.
    c.capability.permissions = {
        "event:listen", "event:unlisten",
        "log:log",
        "updater:check", "updater:download", "updater:install", "updater:download_and_install",
        "resources:close",
        "path:home_dir",
        "window:start_dragging",
    };

    // The update server and its key are settings, not part of the program.
    if (const char* endpoint = std::getenv("TARNEL_UPDATE_ENDPOINT")) c.updater.endpoints = {endpoint};
    // getenv gives null for an unset variable, and assigning null to a std::string is undefined,
    // hence the test. Unset leaves the key empty.
    if (const char* key = std::getenv("TARNEL_UPDATE_PUBKEY")) c.updater.pubkey = key;
    return c;
}

}  // namespace tarnel::config
