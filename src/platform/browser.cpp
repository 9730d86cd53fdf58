#include "platform/browser.hpp"

#include "platform/child_process.hpp"

namespace tarnel::platform {

Result<> open_in_browser(const std::string& url) {
    auto started = run_process({.argv = {"xdg-open", url}, .capture_output = false, .wait = false});
    if (!started) return fail(started.error());
    return {};
}

}  // namespace tarnel::platform
