#pragma once
// The inline commands that belong to no other module: relaunch and process metrics.
#include <cstdint>

#include "app/command.hpp"

namespace tarnel::commands {

// Resident bytes of this process, 0 when unknown.
[[nodiscard]] std::uint64_t resident_memory_bytes();

app::CommandOutcome cmd_relaunch_app(app::App& app, const app::CommandContext& call);
app::CommandOutcome cmd_get_process_metrics(app::App& app, const app::CommandContext& call);

}  // namespace tarnel::commands
