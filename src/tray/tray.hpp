#pragma once
// The tray icon and its fixed menu: the user's permanent way back into the application and
// the way to quit it.
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"

namespace tarnel::tray {

extern const std::string_view TRAY_ICON_PNG;
inline constexpr std::string_view kLogTarget = "tarnel_app_lib::tray";

[[nodiscard]] std::vector<platform::TrayItem> tray_menu();
[[nodiscard]] Result<> build_tray(lib::App& app);
void on_tray_menu_event(lib::App& app, const std::string& id);

}  // namespace tarnel::tray
