#pragma once
#include <string>

namespace tarnel::platform {

// window.__TARNEL_IPC__ for pages served by the headless bridge: invoke over fetch, listen over
// EventSource, the launch token read from the page's "#token=".
[[nodiscard]] const std::string& headless_bridge_script();

}  // namespace tarnel::platform
