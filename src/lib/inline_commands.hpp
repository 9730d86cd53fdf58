#pragma once
// The inline commands that belong to no other module: relaunch and process metrics.
#include <cstdint>

#include "lib/dispatcher.hpp"

namespace tarnel::lib {

// Resident bytes of this process, 0 when unknown.
[[nodiscard]] std::uint64_t resident_memory_bytes();

CommandOutcome cmd_relaunch_app(App& app, const CommandContext& call);
CommandOutcome cmd_get_process_metrics(App& app, const CommandContext& call);

}  // namespace tarnel::lib
