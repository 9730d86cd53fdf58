#pragma once
#include <functional>
#include <memory>

#include "platform/settings.hpp"
#include "platform/shell.hpp"

namespace tarnel::startup {

// Builds the desktop shell when one is available; set by the desktop shell's module.
using DesktopShellFactory =
    std::function<Result<std::unique_ptr<platform::Shell>>(const config::AppConfig&, const platform::Settings&)>;

// The program's main function: configuration on its own 8 MiB thread, the shell, the loop.
// Answers the exit status.
int run(int argc, char** argv, DesktopShellFactory desktop = nullptr);

}  // namespace tarnel::startup
