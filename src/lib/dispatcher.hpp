#pragma once
// The command dispatcher: the one handler of page calls. It picks the command by its exact
// name, runs the seven inline commands on the main thread and every other one as a task.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

#include "lib/app.hpp"

namespace tarnel::lib {

// The answer of a command: the success value, or the rejection value sent to the page.
using CommandOutcome = std::expected<Json, Json>;

struct CommandContext {
    std::string_view command;
    const Json& args;
    const std::string& window_label;
};

using CommandBody = CommandOutcome (*)(App& app, const CommandContext& call);

enum class Runs { Inline, Task };

struct CommandEntry {
    std::string_view name;
    Runs runs;
    CommandBody body;
};

[[nodiscard]] const std::vector<CommandEntry>& command_table();

// False when no command has that name; the shell then rejects the call itself.
bool dispatch(App& app, platform::CommandCall&& call);

}  // namespace tarnel::lib
