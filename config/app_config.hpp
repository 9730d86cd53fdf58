#pragma once
// The application configuration the shell is built from: identity, the three window
// definitions, the pages' permission set and the updater settings. Built once, read-only after.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_pages.hpp"

namespace tarnel::config {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool center = true;
    bool transparent = true;
    bool hidden_title = false;
    std::string title_bar_style;             // "overlay" or "visible"
    std::string effect;                      // "sidebar", "underWindowBackground", "hudWindow"
    std::optional<int> corner_radius;
};

// Which shell commands (not the program's own, which every window may call) a page may use.
struct Capability {
    std::vector<std::string> windows;
    std::set<std::string, std::less<>> permissions;   // "event:listen", "log:log", ...
    [[nodiscard]] bool allows(std::string_view window, std::string_view permission) const;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::vector<WindowConfig> windows;
    Capability capability;
    UpdaterConfig updater;

    [[nodiscard]] const WindowConfig* window(std::string_view label) const;
    // An embedded page by its path ("/main.html"), or nothing.
    [[nodiscard]] std::optional<std::string_view> page(std::string_view path) const;
};

[[nodiscard]] AppConfig build_app_context();

}  // namespace tarnel::config
