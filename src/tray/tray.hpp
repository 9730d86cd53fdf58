#pragma once
// The tray icon and its fixed menu: the user's permanent way back into the application and
// the way to quit it.
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace tarnel::tray {

extern const std::string_view TRAY_ICON_PNG;
inline constexpr std::string_view kLogTarget = "tarnel_app_lib::tray";

[[nodiscard]] std::vector<platform::TrayItem> tray_menu();
[[nodiscard]] Result<> build_tray(app::App& app);
void on_tray_menu_event(app::App& app, const std::string& id);

}  // namespace tarnel::tray
