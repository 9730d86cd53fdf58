#pragma once
// The window commands: show, hide, their states, and a message from one window to another.
#include "app/command.hpp"

namespace tarnel::commands {

app::CommandOutcome cmd_show_window(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_hide_window(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_get_window_states(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_send_to_window(app::App& app, const app::CommandContext& call);

}  // namespace tarnel::commands
