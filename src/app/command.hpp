#pragma once
// What a command body receives and answers. The bodies live in commands/ and the table that
// names them in startup/; both meet here, below either.
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

#include "app/app.hpp"

namespace tarnel::app {

// The answer of a command: the success value, or the rejection value sent to the page.
using CommandOutcome = std::expected<Json, Json>;

struct CommandContext {
    std::string_view command;
    const Json& args;
    const std::string& window_label;
};

using CommandBody = CommandOutcome (*)(App& app, const CommandContext& call);

}  // namespace tarnel::app
