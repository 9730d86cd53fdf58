#pragma once
// The user's browser, through xdg-open found in PATH: the address travels as the one argument
// of an argument vector, and the call returns once the opener has started.
#include <string>

#include "lib/error.hpp"

namespace tarnel::platform {

// Fails only when the opener cannot be started, with the system's text.
[[nodiscard]] Result<> open_in_browser(const std::string& url);

}  // namespace tarnel::platform
