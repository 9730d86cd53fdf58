#pragma once
// An application handle over the fake shell, with the three windows built hidden.
#include "config/app_config.hpp"
#include "fakes/fake_shell.hpp"
#include "lib/app.hpp"
#include "lib/runtime.hpp"

namespace tarnel::testing {

struct TestApp {
    FakeShell shell;
    config::AppConfig config = config::build_app_context();
    platform::Settings settings;
    lib::Runtime runtime{2, 2};
    lib::App app{shell, config, settings, runtime, {}};

    TestApp() {
        for (const auto& w : config.windows) (void)shell.build_window(w);
        shell.clear_record();
    }
};

}  // namespace tarnel::testing
