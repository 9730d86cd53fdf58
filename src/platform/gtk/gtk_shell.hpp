#pragma once
// The desktop shell's entry point, kept free of GTK headers for the program's main function.
#include <memory>

#include "platform/settings.hpp"
#include "platform/shell.hpp"

namespace tarnel::platform {

// Opens the display and prepares the windows' web context; fails when the display cannot be had.
[[nodiscard]] Result<std::unique_ptr<Shell>> make_gtk_shell(const config::AppConfig& config, const Settings& settings);

}  // namespace tarnel::platform
