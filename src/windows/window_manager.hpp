#pragma once
// The three windows by kind: show and hide in their fixed step order, the Dock presence kept
// in step with the two main windows, close turned into hide, and messages between windows.
#include <array>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace tarnel::windows {

enum class WindowKind { Main = 0, Transfers = 1, SdPopup = 2 };

inline constexpr std::array<std::string_view, 3> kWindowLabels = {"main", "transfers", "sd-popup"};
inline constexpr std::size_t kMaxMessageBytes = 1024;
inline constexpr std::string_view kLogTarget = "tarnel_app_lib::windows";

[[nodiscard]] constexpr std::string_view label_of(WindowKind kind) { return kWindowLabels[static_cast<int>(kind)]; }
[[nodiscard]] Result<WindowKind> parse_window_label(std::string_view label);

// Both may be called from any thread; the work runs on the main thread.
[[nodiscard]] Result<> show_window_by_kind(app::App& app, WindowKind kind);
[[nodiscard]] Result<> hide_window_by_kind(app::App& app, WindowKind kind);
[[nodiscard]] Result<> emit_window_state(app::App& app, WindowKind kind, bool visible);

// The window-event listener for a close request: true when the close was prevented.
bool on_close_requested(app::App& app, const std::string& label);

}  // namespace tarnel::windows
