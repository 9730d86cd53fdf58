#pragma once
#include <string>
#include <string_view>

namespace tarnel::platform::gtk {

// window.__TARNEL_IPC__ for pages in the desktop windows: every call is a script message that
// carries the launch key and is answered through the message's reply; events arrive as JSON text
// handed to a fixed delivery function. `probe`, when not empty, is a command each page calls
// once when loaded, logging the answer and every later "window-state-changed" (for tests).
[[nodiscard]] std::string bridge_script(std::string_view key, std::string_view probe);

// The name of the script-message channel and of the page's delivery function.
inline constexpr const char* kMessageChannel = "tarnel";
inline constexpr const char* kDeliverFunction = "__TARNEL_IPC_DELIVER__";

}  // namespace tarnel::platform::gtk
