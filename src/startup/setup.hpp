#pragma once
// The setup hook and the run-event callback: everything the application does once its loop is
// ready, in the fixed start-up order.
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "windows/window_manager.hpp"

namespace tarnel::startup {

// The start windows from TARNEL_DEV_WINDOWS: unset or not UTF-8 gives main alone; otherwise the
// comma-separated pieces that name a window, in order, repeats kept.
[[nodiscard]] std::vector<windows::WindowKind> start_windows(const std::optional<std::string>& dev_windows);

[[nodiscard]] Result<> setup(app::App& app);
void on_run_event(app::App& app, const platform::RunEvent& event);

// Creates the configured windows hidden and runs the setup hook; writes the failure to standard
// error and answers false when either fails.
bool on_ready(app::App& app);

}  // namespace tarnel::startup
