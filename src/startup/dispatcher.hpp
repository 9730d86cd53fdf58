#pragma once
// The command dispatcher: the one handler of page calls. It picks the command by its exact
// name, runs the seven inline commands on the main thread and every other one as a task.
#include <string_view>
#include <vector>

#include "app/command.hpp"

namespace tarnel::startup {

enum class Runs { Inline, Task };

struct CommandEntry {
    std::string_view name;
    Runs runs;
    app::CommandBody body;
};

[[nodiscard]] const std::vector<CommandEntry>& command_table();

// False when no command has that name; the shell then rejects the call itself.
bool dispatch(app::App& app, platform::CommandCall&& call);

}  // namespace tarnel::startup
