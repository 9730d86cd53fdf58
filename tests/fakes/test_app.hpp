#pragma once
// A whole application handle over the fake shell, with the three windows built hidden, for code
// that takes `app::App&`.
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "config/app_config.hpp"
#include "fakes/fake_shell.hpp"
#include "platform/runtime.hpp"
#include "platform/settings.hpp"

namespace tarnel::testing {

struct TestApp {
    FakeShell shell;
    config::AppConfig config = config::build_app_context();
    platform::Settings settings;
    platform::Runtime runtime{2, 2};
    app::App app{shell, config, settings, runtime, {}};

    TestApp() {
        for (const auto& w : config.windows) (void)shell.build_window(w);
        shell.clear_record();
    }

    // The payloads of the events named `event`, in order.
    [[nodiscard]] std::vector<Json> payloads(std::string_view event) const {
        std::vector<Json> found;
        for (const auto& e : shell.events())
            if (e.event == event) found.push_back(e.payload);
        return found;
    }
};

}  // namespace tarnel::testing
