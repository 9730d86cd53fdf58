#pragma once
#include <string_view>

namespace tarnel::platform {

// window.__TARNEL_IPC__ for pages served by the headless bridge: invoke over fetch, listen over
// EventSource, the launch token read from the page's "#token=".
extern const std::string_view kHeadlessBridgeScript;

}  // namespace tarnel::platform
